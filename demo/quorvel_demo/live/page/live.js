// The live page: the points and the state that the demo sends as server-sent events,
// drawn with uPlot. A page opened late gets every point so far first; when the demo
// thins its points, it sends them all again, after a null.
"use strict";

const columns = [[], [], [], [], [], []]; // chunk, greatest, least, mean+2se, mean-2se, mean
const SAMPLES_BAND = "rgba(120, 120, 120, 0.18)";
const ERROR_BAND = "rgba(31, 119, 180, 0.30)";
const WHOLE_STEPS = [];
for (let step = 1; step < 1e13; step *= 10) WHOLE_STEPS.push(step, 2 * step, 5 * step);

function newChart() {
  const box = document.getElementById("chart");
  const series = [
    { label: "chunk" },
    { label: "greatest sample", stroke: "rgba(120, 120, 120, 0.5)", width: 1, points: { show: false } },
    { label: "least sample", stroke: "rgba(120, 120, 120, 0.5)", width: 1, points: { show: false } },
    { label: "mean + 2 SE", stroke: "rgba(31, 119, 180, 0.5)", width: 1, points: { show: false } },
    { label: "mean - 2 SE", stroke: "rgba(31, 119, 180, 0.5)", width: 1, points: { show: false } },
    { label: "windowed mean", stroke: "rgb(31, 119, 180)", width: 2 },
  ];
  const options = {
    width: Math.max(480, box.clientWidth || 900),
    height: 360,
    scales: { x: { time: false } },
    // Chunks are whole: ticks at 1, 2, 5, 10, 20, 50 ... chunks apart.
    axes: [{ label: "chunk", incrs: WHOLE_STEPS }, { label: "value" }],
    series,
    bands: [
      { series: [1, 2], fill: SAMPLES_BAND },
      { series: [3, 4], fill: ERROR_BAND },
    ],
  };
  return new uPlot(options, columns, box);
}

const live = { chart: newChart(), columns, bands: [SAMPLES_BAND, ERROR_BAND], state: null };
window.quorvelLive = live;

let drawing = false;
function redraw() {
  if (drawing) return;
  drawing = true;
  requestAnimationFrame(() => {
    drawing = false;
    live.chart.setData(columns);
  });
}

function addPoints(points) {
  for (const point of points) {
    if (point === null) { // every point again, thinned
      for (const column of columns) column.length = 0;
      continue;
    }
    const [chunk, mean, se, least, greatest] = point;
    columns[0].push(chunk);
    columns[1].push(greatest);
    columns[2].push(least);
    columns[3].push(mean + 2 * se);
    columns[4].push(mean - 2 * se);
    columns[5].push(mean);
  }
  redraw();
}

function text(id, value) {
  document.getElementById(id).textContent = value;
}

function cell(row, value) {
  const td = document.createElement("td");
  td.textContent = value === undefined || value === null ? "" : String(value);
  row.appendChild(td);
}

function showStreams(streams) {
  const ids = Object.keys(streams);
  document.getElementById("streams-box").hidden = ids.length === 0;
  // Each stream checkpoints on its worker: the page shows their states instead.
  for (const element of document.querySelectorAll("#chart-box, .one-stream")) {
    element.hidden = ids.length > 0;
  }
  const body = document.querySelector("#streams tbody");
  body.replaceChildren();
  for (const id of ids) {
    const stream = streams[id];
    const row = document.createElement("tr");
    row.className = stream.state;
    row.dataset.run = id;
    cell(row, id);
    cell(row, stream.state);
    cell(row, stream.where);
    cell(row, stream.total ? `${stream.done ?? 0}/${stream.total}` : stream.done);
    cell(row, stream.why);
    body.appendChild(row);
  }
}

function showCheckpoint(checkpoint) {
  if (!checkpoint) return;
  const at = checkpoint.position;
  let where = `chunk ${checkpoint.chunk.toLocaleString()}, sample ${at.samples.toLocaleString()}`;
  if (at.input_bytes !== undefined) {
    where += ` (input: line ${at.input_lines.toLocaleString()}, byte ${at.input_bytes.toLocaleString()})`;
  }
  const time = new Date(checkpoint.at * 1000).toLocaleTimeString();
  text("checkpoint", `${where}, at ${time}`);
}

function showEnd(ended) {
  if (!ended) return;
  const box = document.getElementById("final-box");
  box.hidden = false;
  const status = document.getElementById("status");
  status.textContent = `ended with exit code ${ended.code}` +
    " (the page stays until Ctrl-C in the demo's terminal)";
  status.className = ended.code === 0 ? "" : "failed";
  text("ended", ended.line || "");
  const body = document.querySelector("#final tbody");
  body.replaceChildren();
  for (const [id, figures] of Object.entries(ended.figures)) {
    const row = document.createElement("tr");
    row.dataset.run = id;
    for (const value of [id, figures.chunk, figures.samples, figures.window_samples,
      figures.method, figures.mean, figures.standard_error]) cell(row, value);
    body.appendChild(row);
  }
}

function showState(state) {
  live.state = state;
  const title = state.run_id ? `quorvel run ${state.run_id}` :
    `quorvel: ${Object.keys(state.streams).length} streams`;
  text("title", title);
  document.title = title;
  if (!state.ended) text("status", "running");
  text("line", state.line || "");
  if (state.chunks !== undefined) {
    const known = state.total !== null && state.total !== undefined;
    const left = known ? ` of ${state.total.toLocaleString()}` :
      state.ended ? "" : " (how many are to come: not known yet)";
    text("chunks", `${state.chunks.toLocaleString()} done${left}`);
  }
  text("rate", Math.round(state.samples_per_second).toLocaleString());
  showCheckpoint(state.checkpoint);
  const waiting = document.getElementById("waiting");
  waiting.hidden = !state.waiting;
  waiting.textContent = state.waiting || "";
  text("stride", state.stride > 1 ? ` Each point stands for ${state.stride} chunks.` : "");
  showStreams(state.streams);
  showEnd(state.ended);
}

const source = new EventSource("/events");
source.addEventListener("points", (message) => addPoints(JSON.parse(message.data)));
source.addEventListener("state", (message) => showState(JSON.parse(message.data)));
source.onerror = () => {
  if (!live.state || !live.state.ended) text("status", "the demo does not answer: it may have ended");
};
