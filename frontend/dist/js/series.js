// Flat arrays for what the monitoring pages keep of their feeds.

import { arr, num } from "./format.js";

// A long chart series kept in two flat arrays of numbers.
//
// The engine's view keeps tens of thousands of points for a session and
// adds hundreds a second. Kept as an [x, y] array each, every point was an
// object of its own that lived long enough to grow old before thinning
// dropped it, and WebKit's web process, whose collector reclaims old
// objects only now and then, grew by megabytes a minute for as long as the
// market traded. Here a point is two numbers in place, and the series
// allocates nothing after it is made.
//
// Full, the older half keeps every second point, so the oldest part of a
// long session grows sparser while the recent past stays in full. A missing
// coordinate is kept as NaN, which breaks the line as null does in a list
// of pairs.
export class PointSeries {
  constructor(capacity) {
    if (!(capacity >= 2)) throw new RangeError("a series holds at least two points");
    this.capacity = capacity;
    this.xs = new Float64Array(capacity);
    this.ys = new Float64Array(capacity);
    this.length = 0;
  }

  push(x, y) {
    if (this.length === this.capacity) this.thin();
    this.xs[this.length] = x ?? NaN;
    this.ys[this.length] = y ?? NaN;
    this.length += 1;
  }

  x(i) {
    return this.xs[i];
  }

  y(i) {
    return this.ys[i];
  }

  clear() {
    this.length = 0;
  }

  thin() {
    const half = Math.floor(this.length / 2);
    let kept = 0;
    for (let i = 0; i < this.length; i += i < half ? 2 : 1) {
      this.xs[kept] = this.xs[i];
      this.ys[kept] = this.ys[i];
      kept += 1;
    }
    this.length = kept;
  }
}

// The points of a chart series, read by index: a PointSeries as it is,
// [x, y] pairs, or `values` standing at x = 0, 1, 2, …
export function pointsOf(series) {
  const points = series.points;
  if (points instanceof PointSeries) return points;
  if (points) return { length: points.length, x: (i) => points[i][0], y: (i) => points[i][1] };
  const values = series.values || [];
  return { length: values.length, x: (i) => i, y: (i) => values[i] };
}

// Counters by the time their update arrived, oldest first, kept in flat
// arrays for the same reason as PointSeries: an update's counts stay for a
// couple of minutes and would otherwise be objects that die old. Room
// doubles when updates come faster than it holds; dropped updates free
// theirs for the next ones.
export class CountWindow {
  constructor(width, capacity = 2048) {
    this.width = width;
    this.capacity = capacity;
    this.times = new Float64Array(capacity);
    this.counts = new Float64Array(capacity * width);
    this.first = 0;
    this.length = 0;
  }

  // counts: exactly `width` numbers, in the order of the window's counters.
  push(at, counts) {
    if (this.length === this.capacity) this.grow();
    const slot = (this.first + this.length) % this.capacity;
    this.times[slot] = at;
    this.counts.set(counts, slot * this.width);
    this.length += 1;
  }

  // Forgets the updates that arrived before `time`.
  dropBefore(time) {
    while (this.length > 0 && this.times[this.first] < time) {
      this.first = (this.first + 1) % this.capacity;
      this.length -= 1;
    }
  }

  // The arrival time of the i-th update kept, 0 the oldest.
  at(i) {
    return this.times[(this.first + i) % this.capacity];
  }

  // Counter k of the i-th update kept.
  count(i, k) {
    return this.counts[((this.first + i) % this.capacity) * this.width + k];
  }

  grow() {
    const times = new Float64Array(this.capacity * 2);
    const counts = new Float64Array(this.capacity * 2 * this.width);
    for (let i = 0; i < this.length; i++) {
      const slot = (this.first + i) % this.capacity;
      times[i] = this.times[slot];
      counts.set(this.counts.subarray(slot * this.width, (slot + 1) * this.width), i * this.width);
    }
    this.times = times;
    this.counts = counts;
    this.capacity *= 2;
    this.first = 0;
  }
}

// One side of the order book as last taken in, in flat arrays that an update
// overwrites in place: the levels whose price and quantity are both numbers,
// in the order sent.
export class BookSide {
  constructor(capacity = 16) {
    this.prices = new Float64Array(capacity);
    this.quantities = new Float64Array(capacity);
    this.length = 0;
  }

  // Takes an update's price and quantity lists; true when the levels differ
  // from those held, so that an unchanged book is not drawn again.
  take(prices, quantities) {
    const p = arr(prices), q = arr(quantities);
    const n = Math.min(p.length, q.length);
    let kept = 0;
    let changed = false;
    for (let i = 0; i < n; i++) {
      const price = num(p[i]), quantity = num(q[i]);
      if (price === null || quantity === null) continue;
      if (kept === this.prices.length) this.grow();
      if (kept >= this.length || this.prices[kept] !== price || this.quantities[kept] !== quantity) changed = true;
      this.prices[kept] = price;
      this.quantities[kept] = quantity;
      kept += 1;
    }
    if (kept !== this.length) changed = true;
    this.length = kept;
    return changed;
  }

  // The levels as [price, quantity] pairs, made for one drawing.
  levels() {
    const levels = new Array(this.length);
    for (let i = 0; i < this.length; i++) levels[i] = [this.prices[i], this.quantities[i]];
    return levels;
  }

  grow() {
    const prices = new Float64Array(this.prices.length * 2);
    const quantities = new Float64Array(this.prices.length * 2);
    prices.set(this.prices);
    quantities.set(this.quantities);
    this.prices = prices;
    this.quantities = quantities;
  }
}
