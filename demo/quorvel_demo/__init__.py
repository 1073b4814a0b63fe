"""The quorvel demo: a signal, or your samples, streamed through quorvel's ops on the
reference pipeline host, one stream in this process or many as Dask tasks. Run it with
`python -m quorvel_demo` from the demo folder (`make demo`)."""
