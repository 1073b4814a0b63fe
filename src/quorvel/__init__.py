"""Native algorithms and pipeline ops for numeric sample streams.

``quorvel._velmira`` holds the algorithms. ``quorvel._corbelan`` and
``quorvel._sarnovy`` register ops with the ``keldrin`` pipeline host when
imported, so nothing is imported here.
"""

__version__ = "0.1.0"
