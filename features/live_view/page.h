// The live view's page and script, served by the program itself: no file,
// no library and no network beyond this machine are needed to show it.
#pragma once

namespace anc::live_view {

// Two string constants make up the browser side: a page of empty fields and two canvases, and the
// script that fills them. A stream of server-sent events brings the data. A "history" event
// replaces the stored curve, and an ordinary message becomes the latest state, adds at most one
// point to the curve and rewrites the text fields. A separate animation loop redraws both plots
// from that stored state, so drawing runs at the browser's pace and not the stream's. The ids in
// the page are the contract between the two strings.
inline constexpr const char* kPageHtml = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>ANC station: live view</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 1.2em; color: #1c1c1c; background: #fafafa; }
  h1 { font-size: 1.3em; margin: 0 0 0.6em 0; }
  .row { display: flex; flex-wrap: wrap; gap: 1em; }
  .card { background: #fff; border: 1px solid #ddd; border-radius: 6px; padding: 0.7em 1em; }
  .big { font-size: 2.2em; font-variant-numeric: tabular-nums; }
  .label { color: #555; font-size: 0.85em; }
  table { border-collapse: collapse; font-variant-numeric: tabular-nums; }
  td { padding: 0.15em 0.8em 0.15em 0; }
  td:first-child { color: #555; }
  canvas { background: #fff; border: 1px solid #ddd; border-radius: 6px; }
  #status, #stall, #note { color: #a00; }
  #note { font-weight: bold; }
  #stall { font-weight: bold; }
  #startKeys { white-space: pre-line; }
</style>
</head>
<body>
<h1>ANC station: live view <span id="status"></span></h1>
<p id="note"></p>
<p id="stall"></p>
<p id="startKeys"></p>
<p id="autopilot"></p>
<div class="row">
  <div class="card"><div class="label">microphone level</div><div class="big"><span id="mic">-</span> dBFS</div></div>
  <div class="card"><div class="label">noise reduction</div><div class="big"><span id="nr">-</span><span id="nrUnit"> dB</span></div>
    <div class="label" id="refLabel">no reference yet</div></div>
  <div class="card"><table>
    <tr><td>tone frequency</td><td><span id="freq">-</span> Hz</td></tr>
    <tr><td>step size</td><td id="step">-</td></tr>
    <tr><td>direction</td><td id="dir">-</td></tr>
    <tr><td>anti-noise</td><td id="anc">-</td></tr>
    <tr><td>weights</td><td id="weights">-</td></tr>
  </table></div>
  <div class="card"><table>
    <tr><td>weight updates</td><td id="updates">-</td></tr>
    <tr><td>guard firings</td><td id="guards">-</td></tr>
    <tr><td>microphone clipped</td><td id="clips">-</td></tr>
    <tr><td>filter at the tone</td><td><span id="gain">-</span> dB, <span id="phase">-</span>&deg;</td></tr>
    <tr><td>buffers processed</td><td id="buffers">-</td></tr>
    <tr><td>underrun frames</td><td id="underrun">-</td></tr>
    <tr><td>lost capture frames</td><td id="lost">-</td></tr>
    <tr><td>playback buffers dropped</td><td id="dropped">-</td></tr>
  </table></div>
</div>
<p class="label">Microphone level over the last 60 s (station time), key presses marked;
the dashed line is the reference level the reduction is measured against.</p>
<canvas id="levelPlot" width="900" height="260"></canvas>
<p class="label">The 128 filter weights (tap 0, the newest tone sample, on the left).</p>
<canvas id="weightPlot" width="900" height="200"></canvas>
<p class="label">This page only reads: nothing on it changes the station. It has no password.</p>
<script src="/app.js"></script>
</body>
</html>
)html";

inline constexpr const char* kPageScript = R"js("use strict";
const history = [];      // [station time s, level dBFS], the last 60 s
let latest = null;
const keyNames = {32: "space", 13: "enter", 27: "esc"};
// Keys without a character come as 0 and a PC extended code.
const extendedNames = {72: "up", 80: "down", 75: "left", 77: "right", 71: "home", 79: "end", 73: "pgup", 81: "pgdn",
                       82: "ins", 83: "del", 133: "f11", 134: "f12"};

function keyName(code) {
  if (keyNames[code]) return keyNames[code];
  if (code > 32 && code < 127) return String.fromCharCode(code);
  return "#" + code;
}

function extendedName(code) {
  if (extendedNames[code]) return extendedNames[code];
  if (code >= 59 && code <= 68) return "f" + (code - 58);
  return "#0+" + code;
}

// Marks for [station time s, code] pairs in time order: presses that follow
// one another within half a second are one mark, at the first, labelled as
// a key script writes them: eight n 0.3 s apart read "n*8", n n m "n*2 m".
function keyMarks(keys) {
  const marks = [];
  for (let i = 0; i < keys.length;) {
    const at = keys[i][0], runs = [];
    do {
      let name = keyName(keys[i][1]);
      if (keys[i][1] === 0 && i + 1 < keys.length) name = extendedName(keys[++i][1]);
      if (runs.length > 0 && runs[runs.length - 1][0] === name) runs[runs.length - 1][1]++;
      else runs.push([name, 1]);
      ++i;
    } while (i < keys.length && keys[i][0] < keys[i - 1][0] + 0.5);
    marks.push([at, runs.map(([name, n]) => n > 1 ? name + "*" + n : name).join(" ")]);
  }
  return marks;
}

function set(id, text) { document.getElementById(id).textContent = text; }

function show(s) {
  set("mic", s.mic.toFixed(1));
  // A clipped microphone heard less than the room sent: no figure, the word.
  set("nr", s.clipped ? "clipped" : (s.nr === null ? "-" : s.nr.toFixed(1)));
  set("nrUnit", s.clipped ? "" : " dB");
  set("clips", s.clippedBuffers === 0 ? "never" :
      s.clippedBuffers + " buffers, the last at " + s.clippedAt.toFixed(1) + " s");
  set("note", s.tonePeak === null || s.turnDown <= 0 ? "" :
      "The tone alone reaches the microphone at " + (s.tonePeak >= 0 ? "+" : "") + s.tonePeak.toFixed(1) +
      " dBFS peak at " + s.f.toFixed(0) + " Hz, at or above full scale, so the microphone clips and shows no " +
      "reduction: turn the noise loudspeaker down by " + s.turnDown.toFixed(0) + " dB.");
  const kinds = {0: "no reference yet",
                 1: "against the level heard with the anti-noise off (space), last at ",
                 2: "against the level heard while the anti-noise was still 40 dB or more below the tone, at "};
  set("refLabel", s.clipped ? "the microphone reached full scale at " + s.clippedAt.toFixed(1) +
      " s: no reduction can be read from it" : s.refKind === 0 ? kinds[0] :
      kinds[s.refKind] + s.refAt.toFixed(1) + " s: " + s.ref.toFixed(1) + " dBFS");
  set("freq", s.f.toFixed(0));
  set("step", s.step.replace("-", ""));
  set("dir", s.dir);
  set("anc", s.anc);
  set("weights", s.weights);
  set("updates", s.updates);
  set("guards", s.guards);
  set("gain", s.gain <= -150 ? "-inf" : s.gain.toFixed(1));
  set("phase", s.phase.toFixed(0));
  set("buffers", s.buffers);
  set("underrun", s.underrun === null ? "not known" : s.underrun);
  set("lost", s.lost === null ? "not known" : s.lost);
  set("dropped", s.dropped === null ? "not known" : s.dropped);
  // With a measurement: this start's loop delay and its keys, once found.
  set("startKeys", s.startKeys.join("\n"));
  // With --autopilot: what it is doing, and its last keys and why.
  set("autopilot", s.autopilot === null || s.autopilot === undefined ? "" : s.autopilot);
  set("stall", s.stalled === null ? "" :
      "The devices have delivered nothing for " + s.stalled.toFixed(0) + " s (since " + s.t.toFixed(1) +
      " s of station time): the station is waiting for its sound card.");
}

function axes(ctx, w, h, x0, x1, y0, y1, xLabel, yLabel, pad) {
  ctx.strokeStyle = "#bbb"; ctx.fillStyle = "#444"; ctx.font = "12px sans-serif"; ctx.lineWidth = 1;
  const X = v => pad.l + (v - x0) / (x1 - x0) * (w - pad.l - pad.r);
  const Y = v => h - pad.b - (v - y0) / (y1 - y0) * (h - pad.t - pad.b);
  for (let v = Math.ceil(y0 / 20) * 20; v <= y1; v += 20) {
    ctx.beginPath(); ctx.moveTo(pad.l, Y(v)); ctx.lineTo(w - pad.r, Y(v)); ctx.stroke();
    ctx.fillText(String(v), pad.l - 30, Y(v) + 4);
  }
  ctx.strokeRect(pad.l, pad.t, w - pad.l - pad.r, h - pad.t - pad.b);
  ctx.fillText(xLabel, w / 2 - 40, h - 6);
  ctx.save(); ctx.translate(14, h / 2 + 30); ctx.rotate(-Math.PI / 2); ctx.fillText(yLabel, 0, 0); ctx.restore();
  return [X, Y];
}

function drawLevel() {
  const c = document.getElementById("levelPlot"), ctx = c.getContext("2d");
  ctx.clearRect(0, 0, c.width, c.height);
  const now = latest ? latest.t : 0, t0 = Math.max(0, now - 60), t1 = Math.max(60, now);
  const [X, Y] = axes(ctx, c.width, c.height, t1 - 60, t1, -120, 0, "station time [s]", "level [dBFS]",
                      {l: 62, r: 10, t: 10, b: 30});
  ctx.fillStyle = "#444";
  for (let v = Math.ceil((t1 - 60) / 10) * 10; v <= t1; v += 10) ctx.fillText(String(v), X(v) - 8, c.height - 18);
  const marks = latest ? keyMarks(latest.keys.slice().sort((a, b) => a[0] - b[0])).filter(([t]) => t >= t1 - 60) : [];
  if (latest) {
    ctx.strokeStyle = "#c33";
    for (const [at] of marks) { ctx.beginPath(); ctx.moveTo(X(at), 10); ctx.lineTo(X(at), c.height - 30); ctx.stroke(); }
    if (latest.ref !== null) {
      ctx.setLineDash([6, 4]); ctx.strokeStyle = "#777";
      ctx.beginPath(); ctx.moveTo(X(t1 - 60), Y(latest.ref)); ctx.lineTo(X(t1), Y(latest.ref)); ctx.stroke();
      ctx.setLineDash([]);
    }
  }
  ctx.strokeStyle = "#1a5fc8"; ctx.lineWidth = 2; ctx.beginPath();
  let started = false;
  for (const [t, v] of history) {
    // Exact silence (-150 dBFS) is no level: the curve breaks there.
    if (t < t0 || v <= -149) { started = false; continue; }
    const y = Y(Math.max(-120, Math.min(0, v)));
    if (!started) { ctx.moveTo(X(t), y); started = true; } else { ctx.lineTo(X(t), y); }
  }
  ctx.stroke();
  // The marks' labels over everything, on a pale ground where a curve runs
  // behind them; one that would run into the one before goes a row lower,
  // and one that would run past the right edge (a press just made) goes
  // left of its line.
  ctx.lineWidth = 1;
  const rowEnd = [-1e9, -1e9, -1e9];
  for (const [at, label] of marks) {
    const width = ctx.measureText(label).width;
    const from = X(at) + 3 + width > c.width - 10 ? X(at) - 3 - width : X(at) + 3;
    let row = 0;
    while (row < 2 && rowEnd[row] > from) ++row;
    rowEnd[row] = from + width + 6;
    ctx.fillStyle = "rgba(255, 255, 255, 0.8)";
    ctx.fillRect(from - 1, 12 + 14 * row, width + 2, 13);
    ctx.fillStyle = "#c33";
    ctx.fillText(label, from, 22 + 14 * row);
  }
}

function drawWeights() {
  const c = document.getElementById("weightPlot"), ctx = c.getContext("2d");
  ctx.clearRect(0, 0, c.width, c.height);
  if (!latest) return;
  const w = latest.w, top = Math.max(1e-6, ...w.map(Math.abs));
  const pad = {l: 62, r: 10, t: 10, b: 24}, h = c.height - pad.t - pad.b, mid = pad.t + h / 2;
  const step = (c.width - pad.l - pad.r) / w.length;
  ctx.strokeStyle = "#bbb"; ctx.strokeRect(pad.l, pad.t, c.width - pad.l - pad.r, h);
  ctx.beginPath(); ctx.moveTo(pad.l, mid); ctx.lineTo(c.width - pad.r, mid); ctx.stroke();
  ctx.fillStyle = "#1a5fc8";
  w.forEach((v, m) => {
    const bar = v / top * h / 2;
    ctx.fillRect(pad.l + m * step + 0.5, Math.min(mid, mid - bar), Math.max(1, step - 1), Math.abs(bar));
  });
  ctx.fillStyle = "#444"; ctx.font = "12px sans-serif";
  ctx.fillText("\u00b1" + top.toPrecision(3), 2, pad.t + 10);
  for (const m of [0, 32, 64, 96, 127]) {
    ctx.textAlign = m === 127 ? "right" : "left";  // the last label ends at the plot's edge
    ctx.fillText(String(m), pad.l + (m === 127 ? w.length : m) * step, c.height - 8);
  }
  ctx.textAlign = "left";
}

function connect() {
  const events = new EventSource("/events");
  events.addEventListener("history", e => {
    history.length = 0;
    for (const p of JSON.parse(e.data)) history.push(p);
  });
  events.addEventListener("waiting", e => {
    set("stall", "No buffer has come from the devices in the " + JSON.parse(e.data).seconds.toFixed(0) +
        " s since the station started: no sound card, or no sound server answering (anc-devices tells more).");
  });
  events.onmessage = e => {
    latest = JSON.parse(e.data);
    // While the devices are silent the same buffer comes again, with its stall: one point per buffer.
    if (history.length === 0 || history[history.length - 1][0] !== latest.t) history.push([latest.t, latest.mic]);
    while (history.length > 0 && history[0][0] < latest.t - 60) history.shift();
    show(latest);
    set("status", "");
  };
  events.onerror = () => set("status", "(station not answering)");
}

function frame() { drawLevel(); drawWeights(); requestAnimationFrame(frame); }
connect();
requestAnimationFrame(frame);
)js";

}  // namespace anc::live_view
