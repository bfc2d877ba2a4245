// The sweep's report page: each summary measure against each varied
// parameter (the mean over seeds as a line, the band from the lowest to the
// highest seed around it, one line for each combination of the other
// parameters), then the price paths of a few runs. The data comes in the
// page itself (the "sweep-data" element); Chart.js draws.
(() => {
  const data = JSON.parse(document.getElementById('sweep-data').textContent);
  const palette = ['#1d4ed8', '#c2410c', '#15803d', '#a21caf', '#0f766e', '#be123c', '#d97706', '#334155'];
  Chart.defaults.animation = false;
  Chart.defaults.font.size = 11;

  const charts = document.getElementById('charts');
  let drawn = 0;

  function section(title) {
    const h = document.createElement('h2');
    h.textContent = title;
    charts.appendChild(h);
    const grid = document.createElement('div');
    grid.className = 'grid';
    charts.appendChild(grid);
    return grid;
  }

  function canvasIn(grid, caption) {
    const box = document.createElement('figure');
    const canvas = document.createElement('canvas');
    const label = document.createElement('figcaption');
    label.textContent = caption;
    box.appendChild(canvas);
    box.appendChild(label);
    grid.appendChild(box);
    return canvas;
  }

  function draw(canvas, config) {
    new Chart(canvas, config);
    canvas.dataset.drawn = 'true';
    drawn += 1;
  }

  const key = (values) => JSON.stringify(values);

  // One chart per (measure, parameter): x the parameter's values, one line
  // per combination of the other parameters' values.
  function measureChart(grid, measure, parameter) {
    const others = data.parameters.filter((p) => p.column !== parameter.column);
    const series = new Map();
    for (const run of data.runs) {
      const value = run.summary[measure];
      if (value === null || value === undefined) continue;
      const label = others.map((p) => `${p.column}=${run.values[p.column]}`).join(' ') || 'all runs';
      if (!series.has(label)) series.set(label, new Map());
      const byX = series.get(label);
      const x = run.values[parameter.column];
      if (!byX.has(x)) byX.set(x, []);
      byX.get(x).push(value);
    }
    const datasets = [];
    let colour = 0;
    for (const [label, byX] of series) {
      const c = palette[colour++ % palette.length];
      const xs = [...byX.keys()].sort((a, b) => a - b);
      const stat = (f) => xs.map((x) => ({ x, y: f(byX.get(x)) }));
      const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
      datasets.push({ label: `${label} lowest`, data: stat((v) => Math.min(...v)), borderWidth: 0, pointRadius: 0,
                      fill: false, band: true });
      datasets.push({ label: `${label} highest`, data: stat((v) => Math.max(...v)), borderWidth: 0, pointRadius: 0,
                      backgroundColor: c + '33', fill: '-1', band: true });
      datasets.push({ label, data: stat(mean), borderColor: c, backgroundColor: c, pointRadius: 3, borderWidth: 2,
                      fill: false });
    }
    draw(canvasIn(grid, `${measure} against ${parameter.column}`), {
      type: 'line',
      data: { datasets },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        parsing: false,
        scales: {
          x: { type: 'linear', title: { display: true, text: parameter.column } },
          y: { title: { display: true, text: measure } },
        },
        plugins: {
          legend: { labels: { filter: (item, chart) => !chart.datasets[item.datasetIndex].band } },
          title: { display: true, text: `${measure}: mean over ${data.seeds} seed(s), band lowest to highest` },
        },
      },
    });
  }

  document.getElementById('runs').textContent =
    `${data.runs.length} of ${data.planned} runs done; ${data.seeds} seed(s) each`;
  // A sweep of seeds alone shows each measure against the seed.
  if (data.parameters.length === 0) {
    data.parameters.push({ column: 'seed' });
    for (const run of data.runs) run.values.seed = run.seed;
  }
  for (const measure of data.measures) {
    const grid = section(measure);
    for (const parameter of data.parameters) measureChart(grid, measure, parameter);
  }

  const paths = section('price paths');
  draw(canvasIn(paths, 'trade prices of a few runs, trade by trade'), {
    type: 'line',
    data: {
      datasets: data.paths.map((path, i) => ({
        label: path.label,
        data: path.points.map(([x, y]) => ({ x, y })),
        borderColor: palette[i % palette.length],
        pointRadius: 0,
        borderWidth: 1.5,
      })),
    },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      parsing: false,
      scales: { x: { type: 'linear', title: { display: true, text: 'trade' } },
                y: { title: { display: true, text: 'price' } } },
    },
  });
  document.body.dataset.charts = String(drawn);
})();
