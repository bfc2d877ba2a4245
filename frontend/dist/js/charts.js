// A small canvas charting module for the monitoring pages.
//
// Every chart is a pure function of a canvas and the data to show: it sizes
// the canvas to its box on the page (times the device pixel ratio, so lines
// stay sharp), clears it and draws everything again. The pages call a chart
// at most once per animation frame and only when its data changed, so a
// redraw never needs to be incremental. Long series are thinned to at most a
// few points per pixel column before they reach the canvas, which keeps a
// session of tens of thousands of trades as cheap to draw as a hundred.

import { axisLabel, fixed } from "./format.js";
import { pointsOf } from "./series.js";

export const colours = {
  axis: "#94a3b8",
  grid: "#e8edf3",
  text: "#526071",
  faint: "#a7b2c1",
  trade: "#1d4ed8",
  bid: "#15803d",
  ask: "#c2410c",
  indicative: "#a21caf",
  value: "#d97706",
  violet: "#6d28d9",
  teal: "#0f766e",
  rose: "#be123c",
  slate: "#334155",
};

const font = "11px system-ui, -apple-system, 'Segoe UI', sans-serif";
// The page's word spacing, for the charts' labels and figures too: without
// it WebKit remembers the width of each one drawn (monitor.css says more).
const wordSpacing = "0.02px";

// Canvas sizes come from a ResizeObserver, never from reading the layout
// while drawing: a read after the page's figures changed would force a
// layout of the whole page in the middle of every frame.
const sizes = new WeakMap();
const resizeListeners = [];
const observer = new ResizeObserver((entries) => {
  for (const entry of entries) sizes.set(entry.target, { width: entry.contentRect.width, height: entry.contentRect.height });
  for (const listener of resizeListeners) listener();
});

export function onCanvasResize(listener) {
  resizeListeners.push(listener);
}

// The canvas' box in CSS pixels.
export function canvasSize(canvas) {
  let size = sizes.get(canvas);
  if (!size) {
    observer.observe(canvas);
    size = { width: canvas.clientWidth, height: canvas.clientHeight };
    sizes.set(canvas, size);
  }
  return size;
}

// Sizes the backing store to the canvas' box and returns a context whose
// units are CSS pixels. Resizing clears the canvas; otherwise it is cleared.
function fitCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const box = canvasSize(canvas);
  const width = Math.max(1, Math.round(box.width));
  const height = Math.max(1, Math.round(box.height));
  const backingWidth = Math.round(width * ratio);
  const backingHeight = Math.round(height * ratio);
  if (canvas.width !== backingWidth || canvas.height !== backingHeight) {
    canvas.width = backingWidth;
    canvas.height = backingHeight;
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  ctx.font = font;
  // Sizing the backing store resets the context's state, this with it.
  if (ctx.wordSpacing !== wordSpacing) ctx.wordSpacing = wordSpacing;
  ctx.textBaseline = "middle";
  return { ctx, width, height };
}

// Round tick positions (1, 2 or 5 times a power of ten) covering [min, max].
function niceTicks(min, max, count = 5) {
  if (!(max > min)) return { ticks: [min], step: 1 };
  const raw = (max - min) / Math.max(1, count);
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * power).find((s) => s >= raw) || 10 * power;
  const ticks = [];
  for (let t = Math.ceil(min / step) * step; t <= max + step * 1e-9; t += step) ticks.push(Math.abs(t) < step * 1e-9 ? 0 : t);
  return { ticks, step };
}

// A range with some room around it; a single value gets a span of its own.
function padRange(min, max, pad = 0.06) {
  if (!Number.isFinite(min) || !Number.isFinite(max)) return [0, 1];
  if (max === min) {
    const d = Math.abs(min) > 0 ? Math.abs(min) * 0.01 : 1;
    return [min - d, max + d];
  }
  const d = (max - min) * pad;
  return [min - d, max + d];
}

function emptyMessage(ctx, width, height, message) {
  ctx.fillStyle = colours.faint;
  ctx.textAlign = "center";
  ctx.fillText(message, width / 2, height / 2);
  ctx.textAlign = "left";
}

// Axes with grid lines; returns the plot box and the two scales.
function axes(ctx, width, height, xRange, yRange, options) {
  const yFormat = options.yFormat || axisLabel;
  const xFormat = options.xFormat || axisLabel;
  const yTicks = niceTicks(yRange[0], yRange[1], options.yTickCount || Math.max(3, Math.floor(height / 45)));
  const labels = yTicks.ticks.map((t) => yFormat(t, yTicks.step));
  const left = Math.ceil(Math.max(24, ...labels.map((l) => ctx.measureText(l).width)) + 10);
  const box = { x: left, y: 8, w: Math.max(10, width - left - 10), h: Math.max(10, height - 8 - 22) };
  const sx = (v) => box.x + ((v - xRange[0]) / (xRange[1] - xRange[0] || 1)) * box.w;
  const sy = (v) => box.y + box.h - ((v - yRange[0]) / (yRange[1] - yRange[0] || 1)) * box.h;

  ctx.lineWidth = 1;
  ctx.strokeStyle = colours.grid;
  ctx.fillStyle = colours.text;
  ctx.textAlign = "right";
  yTicks.ticks.forEach((t, i) => {
    const y = Math.round(sy(t)) + 0.5;
    if (y < box.y - 1 || y > box.y + box.h + 1) return;
    ctx.beginPath();
    ctx.moveTo(box.x, y);
    ctx.lineTo(box.x + box.w, y);
    ctx.stroke();
    ctx.fillText(labels[i], box.x - 6, y);
  });
  ctx.textAlign = "center";
  ctx.textBaseline = "top";
  // Labels centred on their tick, but never past the canvas' edges.
  const xLabel = (label, x) => {
    const half = ctx.measureText(label).width / 2;
    ctx.fillText(label, Math.min(width - half - 1, Math.max(half + 1, x)), box.y + box.h + 6);
  };
  if (options.xLabels) {
    for (const [x, label] of options.xLabels) xLabel(label, sx(x));
  } else {
    const xTicks = niceTicks(xRange[0], xRange[1], Math.max(3, Math.floor(box.w / 90)));
    for (const t of xTicks.ticks) {
      const x = sx(t);
      if (x < box.x - 1 || x > box.x + box.w + 1) continue;
      xLabel(xFormat(t, xTicks.step), x);
    }
  }
  ctx.textBaseline = "middle";
  ctx.textAlign = "left";
  ctx.strokeStyle = colours.axis;
  ctx.beginPath();
  ctx.moveTo(box.x + 0.5, box.y);
  ctx.lineTo(box.x + 0.5, box.y + box.h + 0.5);
  ctx.lineTo(box.x + box.w, box.y + box.h + 0.5);
  ctx.stroke();
  if (options.zeroLine && yRange[0] < 0 && yRange[1] > 0) {
    ctx.strokeStyle = colours.axis;
    ctx.setLineDash([3, 3]);
    ctx.beginPath();
    ctx.moveTo(box.x, Math.round(sy(0)) + 0.5);
    ctx.lineTo(box.x + box.w, Math.round(sy(0)) + 0.5);
    ctx.stroke();
    ctx.setLineDash([]);
  }
  return { box, sx, sy };
}

function finite(v) {
  return typeof v === "number" && Number.isFinite(v);
}

// Draws one series; a null y breaks the line. Points that fall into the same
// pixel column are reduced to their first, lowest, highest and last values.
function drawSeries(ctx, series, scale) {
  const points = pointsOf(series);
  ctx.strokeStyle = series.colour;
  ctx.fillStyle = series.colour;
  ctx.lineWidth = series.width || 1.5;
  ctx.setLineDash(series.dash || []);
  ctx.beginPath();
  let open = false;
  let column = null;
  let first, low, high, last;
  const flush = () => {
    if (column === null) return;
    const ys = [first, low, high, last];
    for (const y of ys) {
      if (open) ctx.lineTo(column, y);
      else ctx.moveTo(column, y);
      open = true;
    }
    column = null;
  };
  let previousY = null;
  // A point without neighbours draws no line; it is marked instead.
  const lonely = [];
  let segment = [];
  const endSegment = () => {
    if (segment.length === 1) lonely.push(segment[0]);
    segment = [];
  };
  for (let i = 0; i < points.length; i++) {
    const x = points.x(i), y = points.y(i);
    if (!finite(x) || !finite(y)) {
      flush();
      endSegment();
      open = false;
      previousY = null;
      continue;
    }
    const px = Math.round(scale.sx(x));
    const py = scale.sy(y);
    if (segment.length < 2) segment.push([px, py]);
    if (px !== column) {
      flush();
      // A step series holds its value until the next point.
      if (series.step && open && previousY !== null) ctx.lineTo(px, previousY);
      column = px;
      first = low = high = last = py;
    } else {
      low = Math.min(low, py);
      high = Math.max(high, py);
      last = py;
    }
    previousY = py;
  }
  flush();
  endSegment();
  if (series.line !== false) {
    ctx.stroke();
    for (const [px, py] of lonely) ctx.fillRect(px - 2, py - 2, 4, 4);
  }
  ctx.setLineDash([]);
  if (series.dots) {
    const step = Math.max(1, Math.floor(points.length / 600));
    const r = series.dotRadius || 2;
    for (let i = points.length - 1; i >= 0; i -= step) {
      const x = points.x(i), y = points.y(i);
      if (!finite(x) || !finite(y)) continue;
      ctx.fillRect(scale.sx(x) - r, scale.sy(y) - r, 2 * r, 2 * r);
    }
  }
}

// Line chart of several series.
// options: series [{points (a PointSeries or [x, y] pairs) | values, colour, width, dash, dots, step, line}],
// xRange, yRange (else from the data), xFormat, yFormat, xLabels, zeroLine, empty.
export function lineChart(canvas, options) {
  const { ctx, width, height } = fitCanvas(canvas);
  let xMin = Infinity, xMax = -Infinity, yMin = Infinity, yMax = -Infinity;
  for (const series of options.series) {
    const points = pointsOf(series);
    for (let i = 0; i < points.length; i++) {
      const x = points.x(i), y = points.y(i);
      if (!finite(x) || !finite(y)) continue;
      if (x < xMin) xMin = x;
      if (x > xMax) xMax = x;
      if (y < yMin) yMin = y;
      if (y > yMax) yMax = y;
    }
  }
  if (!(xMax >= xMin)) {
    emptyMessage(ctx, width, height, options.empty || "no data yet");
    return false;
  }
  for (const y of options.yInclude || []) {
    yMin = Math.min(yMin, y);
    yMax = Math.max(yMax, y);
  }
  const xRange = options.xRange || (xMax > xMin ? [xMin, xMax] : padRange(xMin, xMax));
  const yRange = options.yRange || padRange(yMin, yMax);
  const scale = axes(ctx, width, height, xRange, yRange, options);
  ctx.save();
  ctx.beginPath();
  ctx.rect(scale.box.x, scale.box.y - 3, scale.box.w + 3, scale.box.h + 6);
  ctx.clip();
  for (const series of options.series) drawSeries(ctx, series, scale);
  ctx.restore();
  return true;
}

// Colour maps from a position t in [0, 1] to [r, g, b].
function ramp(stops) {
  return (t) => {
    const x = Math.min(1, Math.max(0, t)) * (stops.length - 1);
    const i = Math.min(stops.length - 2, Math.floor(x));
    const f = x - i;
    const a = stops[i], b = stops[i + 1];
    return [a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f, a[2] + (b[2] - a[2]) * f];
  };
}

export const palettes = {
  // Perceptually even from dark blue through green to yellow.
  sequential: ramp([[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]]),
  // Losses red, nothing white, gains green.
  diverging: ramp([[178, 24, 43], [239, 138, 98], [247, 247, 247], [161, 215, 106], [26, 152, 80]]),
};

function cssColour([r, g, b]) {
  return `rgb(${r | 0},${g | 0},${b | 0})`;
}

// Heat map of a columns × rows table of values.
// options: columns, rows, value(c, r) → number | null, range [min, max] (else
// from the data), palette, xLabels [[column, text]], yLabels [[row, text]],
// empty. Row 0 is drawn at the top.
export function heatmap(canvas, options) {
  const { ctx, width, height } = fitCanvas(canvas);
  const { columns, rows } = options;
  if (!columns || !rows) {
    emptyMessage(ctx, width, height, options.empty || "no data yet");
    return false;
  }
  let lo = Infinity, hi = -Infinity;
  const cells = new Float64Array(columns * rows).fill(NaN);
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < columns; c++) {
      const v = options.value(c, r);
      if (!finite(v)) continue;
      cells[r * columns + c] = v;
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  }
  if (!(hi >= lo)) {
    emptyMessage(ctx, width, height, options.empty || "no data yet");
    return false;
  }
  const [min, max] = options.range || [lo, hi];
  const palette = options.palette || palettes.sequential;
  const image = new ImageData(columns, rows);
  for (let i = 0; i < cells.length; i++) {
    const v = cells[i];
    const o = i * 4;
    if (Number.isNaN(v)) {
      image.data[o] = image.data[o + 1] = image.data[o + 2] = 236;
    } else {
      const [r, g, b] = palette(max > min ? (v - min) / (max - min) : 0.5);
      image.data[o] = r;
      image.data[o + 1] = g;
      image.data[o + 2] = b;
    }
    image.data[o + 3] = 255;
  }
  const ySample = (options.yLabels || []).map(([, t]) => t);
  const left = Math.ceil(Math.max(18, ...ySample.map((t) => ctx.measureText(t).width)) + 8);
  const legendWidth = 46;
  const box = { x: left, y: 4, w: Math.max(10, width - left - legendWidth - 8), h: Math.max(10, height - 4 - 20) };
  const tile = offscreen(columns, rows);
  tile.getContext("2d").putImageData(image, 0, 0);
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(tile, box.x, box.y, box.w, box.h);
  ctx.fillStyle = colours.text;
  ctx.textAlign = "right";
  for (const [r, label] of options.yLabels || []) ctx.fillText(label, box.x - 5, box.y + ((r + 0.5) / rows) * box.h);
  ctx.textAlign = "center";
  ctx.textBaseline = "top";
  for (const [c, label] of options.xLabels || []) {
    const half = ctx.measureText(label).width / 2;
    const x = box.x + ((c + 0.5) / columns) * box.w;
    ctx.fillText(label, Math.min(box.x + box.w - half, Math.max(box.x + half, x)), box.y + box.h + 5);
  }
  ctx.textBaseline = "middle";
  // Colour key: the range of values the colours span.
  const keyX = box.x + box.w + 8;
  const gradient = ctx.createLinearGradient(0, box.y + box.h, 0, box.y);
  for (let i = 0; i <= 8; i++) gradient.addColorStop(i / 8, cssColour(palette(i / 8)));
  ctx.fillStyle = gradient;
  ctx.fillRect(keyX, box.y, 8, box.h);
  ctx.fillStyle = colours.text;
  ctx.textAlign = "left";
  const span = Math.abs(max - min);
  const decimals = span >= 100 ? 0 : span >= 1 ? 1 : span >= 0.1 ? 2 : span >= 0.001 ? 3 : 5;
  ctx.fillText(fixed(max, decimals), keyX + 11, box.y + 6);
  ctx.fillText(fixed(min, decimals), keyX + 11, box.y + box.h - 6);
  return true;
}

const tiles = new Map();

// A reused off-screen canvas of a given size, for drawing pixels scaled up.
function offscreen(width, height) {
  const key = width + "x" + height;
  let tile = tiles.get(key);
  if (!tile) {
    if (tiles.size > 16) tiles.clear();
    tile = document.createElement("canvas");
    tile.width = width;
    tile.height = height;
    tiles.set(key, tile);
  }
  return tile;
}

// Scatter of a trail of [x, y] points, oldest faint and newest strong.
// options: points, xRange, yRange, xFormat, yFormat, empty, zeroLine.
export function trail(canvas, options) {
  const { ctx, width, height } = fitCanvas(canvas);
  const points = options.points.filter(([x, y]) => finite(x) && finite(y));
  if (points.length === 0) {
    emptyMessage(ctx, width, height, options.empty || "no data yet");
    return false;
  }
  let xMin = Infinity, xMax = -Infinity, yMin = Infinity, yMax = -Infinity;
  for (const [x, y] of points) {
    xMin = Math.min(xMin, x);
    xMax = Math.max(xMax, x);
    yMin = Math.min(yMin, y);
    yMax = Math.max(yMax, y);
  }
  const xRange = options.xRange || padRange(xMin, xMax, 0.1);
  const yRange = options.yRange || padRange(yMin, yMax, 0.1);
  const scale = axes(ctx, width, height, xRange, yRange, options);
  if (options.zeroLine && xRange[0] < 0 && xRange[1] > 0) {
    ctx.strokeStyle = colours.axis;
    ctx.setLineDash([3, 3]);
    ctx.beginPath();
    ctx.moveTo(Math.round(scale.sx(0)) + 0.5, scale.box.y);
    ctx.lineTo(Math.round(scale.sx(0)) + 0.5, scale.box.y + scale.box.h);
    ctx.stroke();
    ctx.setLineDash([]);
  }
  ctx.save();
  ctx.beginPath();
  ctx.rect(scale.box.x, scale.box.y, scale.box.w, scale.box.h);
  ctx.clip();
  const n = points.length;
  ctx.strokeStyle = "rgba(109, 40, 217, 0.25)";
  ctx.lineWidth = 1;
  ctx.beginPath();
  points.forEach(([x, y], i) => (i ? ctx.lineTo(scale.sx(x), scale.sy(y)) : ctx.moveTo(scale.sx(x), scale.sy(y))));
  ctx.stroke();
  points.forEach(([x, y], i) => {
    const age = n > 1 ? i / (n - 1) : 1;
    ctx.fillStyle = `rgba(109, 40, 217, ${0.15 + 0.85 * age})`;
    const r = i === n - 1 ? 4.5 : 2;
    ctx.beginPath();
    ctx.arc(scale.sx(x), scale.sy(y), r, 0, 2 * Math.PI);
    ctx.fill();
  });
  ctx.restore();
  return true;
}

// The book's levels as horizontal bars: asks above, bids below, best prices
// meeting at the middle where the spread is written.
// options: bids [[price, qty]] best first, asks [[price, qty]] best first,
// depth (rows per side), priceFormat, spreadText.
export function depthLadder(canvas, options) {
  const { ctx, width, height } = fitCanvas(canvas);
  const { bids, asks } = options;
  if (bids.length === 0 && asks.length === 0) {
    emptyMessage(ctx, width, height, options.empty || "the book is empty");
    return false;
  }
  const depth = Math.max(options.depth || 5, bids.length, asks.length);
  const rowHeight = (height - 24) / (2 * depth);
  const priceColumn = 86;
  const barLeft = priceColumn + 8;
  const barMax = Math.max(10, width - barLeft - 56);
  const top = Math.max(1, ...bids.map(([, q]) => q), ...asks.map(([, q]) => q));
  const row = (y, price, qty, colour, fill) => {
    const h = Math.max(4, rowHeight - 4);
    ctx.fillStyle = fill;
    const w = Math.max(2, (qty / top) * barMax);
    ctx.fillRect(barLeft, y - h / 2, w, h);
    ctx.fillStyle = colour;
    ctx.textAlign = "right";
    ctx.fillText(options.priceFormat(price), priceColumn, y);
    ctx.textAlign = "left";
    ctx.fillStyle = colours.slate;
    ctx.fillText(fixed(qty, 0), barLeft + w + 6, y);
  };
  asks.slice(0, depth).forEach(([price, qty], i) => {
    row(depth * rowHeight - (i + 0.5) * rowHeight, price, qty, colours.ask, "rgba(194, 65, 12, 0.28)");
  });
  const middle = depth * rowHeight + 12;
  ctx.strokeStyle = colours.grid;
  ctx.beginPath();
  ctx.moveTo(0, middle - 11.5);
  ctx.lineTo(width, middle - 11.5);
  ctx.moveTo(0, middle + 11.5);
  ctx.lineTo(width, middle + 11.5);
  ctx.stroke();
  ctx.fillStyle = colours.text;
  ctx.textAlign = "center";
  ctx.fillText(options.spreadText, width / 2, middle);
  ctx.textAlign = "left";
  bids.slice(0, depth).forEach(([price, qty], i) => {
    row(middle + 12 + (i + 0.5) * rowHeight, price, qty, colours.bid, "rgba(21, 128, 61, 0.28)");
  });
  return true;
}

// One coloured cell per byte, laid out row by row in the canvas' proportions.
export function byteGrid(canvas, bytes, palette) {
  const { ctx, width, height } = fitCanvas(canvas);
  const n = bytes.length;
  if (n === 0) {
    emptyMessage(ctx, width, height, "no agents");
    return false;
  }
  const columns = Math.max(1, Math.ceil(Math.sqrt((n * width) / height)));
  const rows = Math.ceil(n / columns);
  const image = new ImageData(columns, rows);
  const lookup = [];
  for (let b = 0; b < 256; b++) lookup.push(palette(b / 255));
  for (let i = 0; i < columns * rows; i++) {
    const o = i * 4;
    const b = i < n ? bytes[i] : null;
    if (typeof b === "number" && b >= 0 && b <= 255) {
      const [r, g, bl] = lookup[b | 0];
      image.data[o] = r;
      image.data[o + 1] = g;
      image.data[o + 2] = bl;
      image.data[o + 3] = 255;
    } else {
      image.data[o] = image.data[o + 1] = image.data[o + 2] = 226;
      image.data[o + 3] = i < n ? 255 : 0;
    }
  }
  const cell = Math.max(1, Math.min(width / columns, height / rows));
  const tile = offscreen(columns, rows);
  tile.getContext("2d").putImageData(image, 0, 0);
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(tile, 0, 0, columns * cell, rows * cell);
  return { columns, rows, cell };
}

// Horizontal bars from a zero line, for values that may be negative.
// bars: [{label, value, colour, text}].
export function signedBars(canvas, bars) {
  const { ctx, width, height } = fitCanvas(canvas);
  const shown = bars.filter((b) => finite(b.value));
  if (shown.length === 0) {
    emptyMessage(ctx, width, height, "no data yet");
    return false;
  }
  const labelWidth = Math.ceil(Math.max(...bars.map((b) => ctx.measureText(b.label).width))) + 10;
  const lo = Math.min(0, ...shown.map((b) => b.value));
  const hi = Math.max(0, ...shown.map((b) => b.value));
  const span = hi - lo || 1;
  const area = { x: labelWidth, w: Math.max(10, width - labelWidth - 8) };
  const sx = (v) => area.x + ((v - lo) / span) * area.w;
  const rowHeight = height / bars.length;
  bars.forEach((b, i) => {
    const y = (i + 0.5) * rowHeight;
    ctx.fillStyle = colours.text;
    ctx.textAlign = "right";
    ctx.fillText(b.label, labelWidth - 8, y);
    if (!finite(b.value)) return;
    const x0 = sx(0), x1 = sx(b.value);
    ctx.fillStyle = b.colour;
    const h = Math.min(22, rowHeight - 8);
    ctx.fillRect(Math.min(x0, x1), y - h / 2, Math.max(1, Math.abs(x1 - x0)), h);
    ctx.fillStyle = colours.slate;
    const text = b.text || fixed(b.value, 0);
    const w = ctx.measureText(text).width;
    // The figure goes inside the bar when it fits, else beyond its end, and
    // when there is no room beyond the end either, beside the zero line on
    // the other side.
    const inside = Math.abs(x1 - x0) > w + 12;
    if (inside) {
      ctx.fillStyle = "#fff";
      ctx.textAlign = b.value >= 0 ? "right" : "left";
      ctx.fillText(text, x1 + (b.value >= 0 ? -6 : 6), y);
    } else if (b.value >= 0 ? x1 + 6 + w <= width - 2 : x1 - 6 - w >= area.x) {
      ctx.textAlign = b.value >= 0 ? "left" : "right";
      ctx.fillText(text, x1 + (b.value >= 0 ? 6 : -6), y);
    } else {
      ctx.textAlign = b.value >= 0 ? "right" : "left";
      ctx.fillText(text, x0 + (b.value >= 0 ? -6 : 6), y);
    }
  });
  ctx.strokeStyle = colours.axis;
  ctx.beginPath();
  ctx.moveTo(Math.round(sx(0)) + 0.5, 0);
  ctx.lineTo(Math.round(sx(0)) + 0.5, height);
  ctx.stroke();
  ctx.textAlign = "left";
  return true;
}

// The population's spread as a box: whiskers from the 5 % to the 95 %
// quantile, ticks at 10 % and 90 %, the box from 25 % to 75 %, the median
// as a bar and the mean as a diamond.
export function quantileBox(canvas, quantiles, mean, format) {
  const { ctx, width, height } = fitCanvas(canvas);
  const q = quantiles;
  if (q.length !== 7 || q.some((v) => !finite(v))) {
    emptyMessage(ctx, width, height, "no data yet");
    return false;
  }
  const values = finite(mean) ? [...q, mean] : q;
  const range = padRange(Math.min(...values), Math.max(...values), 0.08);
  const pad = 14;
  const sx = (v) => pad + ((v - range[0]) / (range[1] - range[0])) * (width - 2 * pad);
  const mid = (height - 22) / 2;
  const boxHeight = Math.min(36, height - 40);
  ctx.strokeStyle = colours.slate;
  ctx.lineWidth = 1.5;
  ctx.beginPath();
  ctx.moveTo(sx(q[0]), mid);
  ctx.lineTo(sx(q[2]), mid);
  ctx.moveTo(sx(q[4]), mid);
  ctx.lineTo(sx(q[6]), mid);
  for (const i of [0, 6]) {
    ctx.moveTo(sx(q[i]), mid - boxHeight / 3);
    ctx.lineTo(sx(q[i]), mid + boxHeight / 3);
  }
  for (const i of [1, 5]) {
    ctx.moveTo(sx(q[i]), mid - boxHeight / 5);
    ctx.lineTo(sx(q[i]), mid + boxHeight / 5);
  }
  ctx.stroke();
  ctx.fillStyle = "rgba(15, 118, 110, 0.25)";
  ctx.fillRect(sx(q[2]), mid - boxHeight / 2, Math.max(2, sx(q[4]) - sx(q[2])), boxHeight);
  ctx.strokeStyle = colours.teal;
  ctx.strokeRect(sx(q[2]), mid - boxHeight / 2, Math.max(2, sx(q[4]) - sx(q[2])), boxHeight);
  ctx.lineWidth = 3;
  ctx.beginPath();
  ctx.moveTo(sx(q[3]), mid - boxHeight / 2);
  ctx.lineTo(sx(q[3]), mid + boxHeight / 2);
  ctx.stroke();
  ctx.lineWidth = 1;
  if (finite(mean)) {
    ctx.fillStyle = colours.value;
    ctx.beginPath();
    ctx.moveTo(sx(mean), mid - 6);
    ctx.lineTo(sx(mean) + 6, mid);
    ctx.lineTo(sx(mean), mid + 6);
    ctx.lineTo(sx(mean) - 6, mid);
    ctx.fill();
  }
  ctx.fillStyle = colours.text;
  ctx.textBaseline = "top";
  ctx.textAlign = "left";
  ctx.fillText("5 % " + format(q[0]), 2, height - 16);
  ctx.textAlign = "center";
  ctx.fillText("median " + format(q[3]), width / 2, height - 16);
  ctx.textAlign = "right";
  ctx.fillText(format(q[6]) + " 95 %", width - 2, height - 16);
  ctx.textAlign = "left";
  ctx.textBaseline = "middle";
  return true;
}
