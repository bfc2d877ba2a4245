// The chart series of the monitoring pages, read by index as the charts
// read them.
import assert from "node:assert/strict";
import { test } from "node:test";
import { BookSide, CountWindow, PointSeries, pointsOf } from "../../frontend/dist/js/series.js";
import { keptStr } from "../../frontend/dist/js/format.js";

const read = (points) => Array.from({ length: points.length }, (_, i) => [points.x(i), points.y(i)]);

test("a series keeps its points in order until it is full", () => {
  const s = new PointSeries(4);
  s.push(1, 10);
  s.push(2, null);
  s.push(undefined, 30);
  assert.deepEqual(read(s), [[1, 10], [2, NaN], [NaN, 30]]);
});

test("a full series keeps every second point of its older half and the newer half whole", () => {
  const cases = [
    // capacity, points pushed, the x values kept
    [2, 3, [0, 2]],
    [4, 5, [0, 2, 3, 4]],
    [8, 9, [0, 2, 4, 5, 6, 7, 8]],
    [8, 12, [0, 4, 6, 7, 8, 9, 10, 11]],
    [5, 6, [0, 2, 3, 4, 5]],
  ];
  for (const [capacity, pushed, kept] of cases) {
    const s = new PointSeries(capacity);
    for (let i = 0; i < pushed; i++) s.push(i, i * 10);
    assert.deepEqual(read(s), kept.map((x) => [x, x * 10]), `capacity ${capacity}, ${pushed} pushed`);
  }
});

test("a long session stays within the capacity and keeps its newest points", () => {
  const s = new PointSeries(1000);
  for (let i = 0; i < 1_000_000; i++) s.push(i, i);
  assert.ok(s.length <= 1000);
  assert.equal(s.x(s.length - 1), 999_999);
  const newest = read(s).slice(-500).map(([x]) => x);
  assert.deepEqual(newest, Array.from({ length: 500 }, (_, i) => 999_500 + i));
  assert.equal(s.x(0), 0, "the session's first point stays");
});

test("clear starts a new session in the same arrays", () => {
  const s = new PointSeries(3);
  for (let i = 0; i < 7; i++) s.push(i, i);
  const xs = s.xs;
  s.clear();
  s.push(42, 1);
  assert.deepEqual(read(s), [[42, 1]]);
  assert.equal(s.xs, xs);
});

test("a series needs room for two points", () => {
  for (const capacity of [0, 1, NaN, undefined]) assert.throws(() => new PointSeries(capacity), RangeError);
});

test("the charts read pairs, values and series alike", () => {
  const series = new PointSeries(4);
  series.push(0, 5);
  series.push(1, null);
  assert.deepEqual(read(pointsOf({ points: series })), [[0, 5], [1, NaN]]);
  assert.deepEqual(read(pointsOf({ points: [[0, 5], [1, null]] })), [[0, 5], [1, null]]);
  assert.deepEqual(read(pointsOf({ values: [7, 8] })), [[0, 7], [1, 8]]);
  assert.deepEqual(read(pointsOf({})), []);
});

const kept = (w) => Array.from({ length: w.length }, (_, i) => [w.at(i), w.count(i, 0), w.count(i, 1)]);

test("a count window keeps updates oldest first and forgets those before a time", () => {
  const w = new CountWindow(2, 4);
  w.push(10, [1, 2]);
  w.push(20, new Float64Array([3, 4]));
  w.push(30, [5, 6]);
  w.dropBefore(20);
  assert.deepEqual(kept(w), [[20, 3, 4], [30, 5, 6]]);
  w.dropBefore(31);
  assert.equal(w.length, 0);
  w.dropBefore(99);
  assert.equal(w.length, 0);
});

test("a count window reuses what it dropped and grows when updates come faster", () => {
  const w = new CountWindow(2, 4);
  const expected = [];
  for (let t = 0; t < 40; t++) {
    w.push(t, [t, -t]);
    expected.push([t, t, -t]);
    // Until t = 20 the window holds the last three updates, which wrap
    // around its four slots; past it, it holds all, past its room.
    if (t < 20) w.dropBefore(t - 2);
  }
  assert.deepEqual(kept(w), expected.slice(17));
  assert.ok(w.capacity >= 23);
});

test("a count window's updates keep their counts, not the array they came in", () => {
  const w = new CountWindow(2, 2);
  const counts = new Float64Array([7, 8]);
  w.push(1, counts);
  counts[0] = 0;
  w.push(2, counts);
  assert.deepEqual(kept(w), [[1, 7, 8], [2, 0, 8]]);
});

test("a book side keeps the levels whose price and quantity are numbers, and tells when they change", () => {
  const side = new BookSide(2);
  const cases = [
    // prices, quantities, changed, levels kept
    [[100, 99, 98], [5, 6, 7], true, [[100, 5], [99, 6], [98, 7]]],
    [[100, 99, 98], [5, 6, 7], false, [[100, 5], [99, 6], [98, 7]]],
    [[100, 99, 98], [5, 6, 8], true, [[100, 5], [99, 6], [98, 8]]],
    [[100, null, "98", 97, NaN], [5, 6, 7, 8, 9], true, [[100, 5], [97, 8]]],
    [[100, 97, 96], [5, 8], false, [[100, 5], [97, 8]]],
    [[100], [5], true, [[100, 5]]],
    [undefined, [5], true, []],
    [{}, "x", false, []],
    [[-0], [0], true, [[-0, 0]]],
    [[0], [0], false, [[0, 0]]],
  ];
  cases.forEach(([prices, quantities, changed, levels], i) => {
    assert.equal(side.take(prices, quantities), changed, `case ${i}`);
    assert.deepEqual(side.levels(), levels, `case ${i}`);
  });
});

test("a book side grows for a deep book and keeps its arrays while the depth holds", () => {
  const side = new BookSide(1);
  const prices = Array.from({ length: 50 }, (_, i) => 1000 - i);
  side.take(prices, prices.map(() => 1));
  assert.equal(side.length, 50);
  const held = side.prices;
  assert.equal(side.take(prices, prices.map(() => 2)), true);
  assert.equal(side.prices, held);
  assert.deepEqual(side.levels().slice(-1), [[951, 2]]);
});

test("a kept string is the member's text, and null for a member of another kind", () => {
  const cases = [
    // held, member, kept
    ["Running", "Running", "Running"],
    ["Running", "Paused", "Paused"],
    ["Running", 7, null],
    [null, undefined, null],
    [null, "", ""],
  ];
  for (const [held, member, kept] of cases) assert.equal(keptStr(held, member), kept, `${held} ← ${member}`);
});
