'use strict';
// The campus dashboard: fetches the statistics API and draws tables and SVG
// charts. Data is inserted with textContent only, never as markup.

const API = '/dashboard/api/';
const TZ = -new Date().getTimezoneOffset();  // minutes east of UTC
const SVGNS = 'http://www.w3.org/2000/svg';
const GRADES = ['A+', 'A', 'B', 'C', 'D', 'F'];
const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

const state = {
  range: localStorage.getItem('lumora.range') || '7d',
  sortKey: 'runs', sortDir: -1, filter: '',
  buildings: [], selected: null,
};

// ---- helpers -------------------------------------------------------------

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v; else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

function svg(tag, attrs, ...children) {
  const e = document.createElementNS(SVGNS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

const fmt = (v, digits = 1) => (v === null || v === undefined ? '–' : Number(v).toFixed(digits));
const pct = (v) => (v === null || v === undefined ? '–' : Math.round(v * 100) + '%');
// A rise over the idle latency, signed; a signal strength in percent.
const rise = (v) => (v === null || v === undefined ? '–' : (v >= 0 ? '+' : '') + Number(v).toFixed(1));
const signal = (v) => (v === null || v === undefined ? '–' : Math.round(v) + '%');
// A signal in dBm, whole; where a row knows none, its percentage.
const dbm = (v, row) => (v === null || v === undefined ? signal(row.median_signal) : Math.round(v) + ' dBm');
// How a figure shows: by its unit (a width in whole MHz), or as the name it is.
// shown(value, row).
const shownAs = (m) => (m.text ? (v) => (v === null || v === undefined ? '–' : String(v))
  : m.unit === '%' ? (v) => signal(v) : m.unit === 'dBm' ? dbm : m.unit === 'MHz' ? (v) => fmt(v, 0) : (v) => fmt(v));
// Latency under load with its rise over idle, for a card.
const loaded = (v, up) => (v === null || v === undefined ? '–' : fmt(v) + ' (' + rise(up) + ')');
// Figure columns from the table of figures (members.js, written from the
// table of a run's members): the figures `where` shows but the scores (which
// come with their grade), each median, then its rise where `rises` and it has
// one, each shown as shownAs says.
const figureColumns = (where, rises) => MEMBERS.filter((m) => (m.shown & where) && !m.score).flatMap((m) =>
  [{ key: m.figure, label: m.label, shown: shownAs(m) }].concat(
    rises && m.rise ? [{ key: m.rise, label: m.riseLabel, shown: rise }] : []));
const TABLE_FIGURES = figureColumns(SHOW.TABLE, true);
const AP_FIGURES = figureColumns(SHOW.AP, false);
const WORST_LOADED_FIGURES = figureColumns(SHOW.WORST_LOADED, true);
const figureCells = (columns, row) => columns.map((c) => el('td', { class: 'num' }, c.shown(row[c.key], row)));
// Summary cards of the figures `where` shows, those before the share of poor
// runs (`late` false) or after it: a figure with a rise shows both.
const figureCards = (where, late, s) => MEMBERS.filter((m) => (m.shown & where) && m.cardLate === late).map((m) =>
  [m.card, m.rise ? loaded(s[m.figure], s[m.rise]) : (m.unit === '%' ? signal : fmt)(s[m.figure])]);
function when(ms) {
  if (ms === null || ms === undefined) return 'never';
  const d = new Date(ms);
  return d.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' }) + ' ' +
    d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}
const gradeClass = (g) => 'g-' + (g === 'A+' ? 'ap' : g.toLowerCase());
// Red (0) to green (100) through amber.
function scoreColor(s) {
  const t = Math.max(0, Math.min(1, (s - 30) / 60));
  const hue = Math.round(t * 125);
  return `hsl(${hue}, 65%, ${45 + 5 * (1 - t)}%)`;
}
// An access point: its name (and floor) from the campus's inventory above
// its BSSID, or the BSSID alone when the inventory does not name it.
function apCell(r) {
  if (!r.name) return el('td', {}, r.bssid);
  return el('td', {}, r.name + (r.floor ? ' (floor ' + r.floor + ')' : ''), el('br'),
    el('span', { class: 'muted' }, r.bssid));
}
// A score and its grade letter, as the service sends them.
function scoreCell(v, letter) {
  const td = el('td', { class: 'num' }, fmt(v));
  if (v !== null && v !== undefined && letter) td.classList.add(gradeClass(letter));
  return td;
}

function setStatus(text, error) {
  const s = document.getElementById('status');
  s.textContent = text;
  s.classList.toggle('error', !!error);
}

async function getJSON(endpoint, params) {
  const q = new URLSearchParams({ range: state.range, tz: String(TZ), ...params });
  const r = await fetch(API + endpoint + '?' + q.toString(), { credentials: 'same-origin' });
  if (r.status === 401) {
    location.href = '/dashboard/login';
    throw new Error('login needed');
  }
  const body = await r.json();
  if (!r.ok) throw new Error(body.message || ('HTTP ' + r.status));
  return body;
}

function cards(container, items) {
  container.replaceChildren(...items.map(([k, v]) =>
    el('div', { class: 'card' }, el('div', { class: 'v' }, v), el('div', { class: 'k' }, k))));
}

function empty(container, text) {
  container.replaceChildren(el('div', { class: 'empty' }, text || 'No runs in this time range'));
}

// ---- charts --------------------------------------------------------------

const W = 640, H = 240, M = { l: 40, r: 12, t: 12, b: 28 };

function frame(yMax, yTicks) {
  const root = svg('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img' });
  const y = (v) => M.t + (H - M.t - M.b) * (1 - v / yMax);
  for (const t of yTicks) {
    root.append(svg('line', { x1: M.l, x2: W - M.r, y1: y(t), y2: y(t), stroke: '#e5e7eb' }));
    root.append(svg('text', { x: M.l - 6, y: y(t) + 4, 'text-anchor': 'end', 'font-size': 11, fill: '#6b7280' }, t));
  }
  return { root, y };
}

function xAxis(root, labels, x) {
  const every = Math.max(1, Math.ceil(labels.length / 8));
  labels.forEach((l, i) => {
    if (i % every) return;
    // The last label ends at the plot's edge instead of running past it.
    const anchor = i === labels.length - 1 && labels.length > 1 ? 'end' : 'middle';
    root.append(svg('text', { x: x(i), y: H - 8, 'text-anchor': anchor, 'font-size': 11, fill: '#6b7280' }, l));
  });
}

function niceMax(v) {
  if (v <= 5) return 5;
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

function barChart(container, labels, values, opts = {}) {
  if (!values.length) return empty(container);
  const yMax = opts.yMax || niceMax(Math.max(...values));
  const { root, y } = frame(yMax, [0, yMax / 2, yMax]);
  const step = (W - M.l - M.r) / values.length;
  const x = (i) => M.l + step * (i + 0.5);
  values.forEach((v, i) => {
    const bw = Math.max(1, step * 0.7);
    const bar = svg('rect', { x: x(i) - bw / 2, y: y(v), width: bw, height: Math.max(0, y(0) - y(v)),
      fill: opts.colors ? opts.colors[i] : '#2457c5', class: 'bar' });
    bar.append(svg('title', {}, `${labels[i]}: ${v}`));
    root.append(bar);
  });
  xAxis(root, labels, x);
  container.replaceChildren(root);
}

// series: [{name, values, color, dash}], bands: [{lo, hi, color}]
function lineChart(container, labels, series, bands = []) {
  if (!labels.length) return empty(container);
  const { root, y } = frame(100, [0, 25, 50, 75, 100]);
  const step = labels.length > 1 ? (W - M.l - M.r) / (labels.length - 1) : 0;
  const x = (i) => (labels.length > 1 ? M.l + step * i : (W + M.l - M.r) / 2);
  for (const b of bands) {
    const top = b.hi.map((v, i) => `${x(i)},${y(v)}`);
    const bottom = b.lo.map((v, i) => `${x(i)},${y(v)}`).reverse();
    root.append(svg('polygon', { points: top.concat(bottom).join(' '), fill: b.color, class: 'band' }));
  }
  for (const s of series) {
    const pts = s.values.map((v, i) => (v === null ? null : `${x(i)},${y(v)}`)).filter(Boolean);
    if (pts.length > 1)
      root.append(svg('polyline', { points: pts.join(' '), fill: 'none', stroke: s.color, 'stroke-width': 2,
        'stroke-dasharray': s.dash || 'none', class: 'series' }));
    s.values.forEach((v, i) => {
      if (v === null) return;
      const dot = svg('circle', { cx: x(i), cy: y(v), r: 2.5, fill: s.color });
      dot.append(svg('title', {}, `${labels[i]} ${s.name}: ${fmt(v)}`));
      root.append(dot);
    });
  }
  xAxis(root, labels, x);
  let lx = M.l + 8;
  for (const s of series) {
    root.append(svg('rect', { x: lx, y: M.t + 2, width: 12, height: 3, fill: s.color }));
    root.append(svg('text', { x: lx + 16, y: M.t + 7, 'font-size': 11, fill: '#1c2330' }, s.name));
    lx += 30 + s.name.length * 6.5;
  }
  container.replaceChildren(root);
}

function heatmap(container, cells) {
  if (!cells.length) return empty(container);
  const cw = 24, ch = 26, left = 40, top = 18;
  const root = svg('svg', { viewBox: `0 0 ${left + 24 * cw + 8} ${top + 7 * ch + 8}`, role: 'img' });
  for (let h = 0; h < 24; h += 3)
    root.append(svg('text', { x: left + h * cw + cw / 2, y: 12, 'text-anchor': 'middle', 'font-size': 11, fill: '#6b7280' }, String(h).padStart(2, '0')));
  DAYS.forEach((d, i) =>
    root.append(svg('text', { x: left - 6, y: top + i * ch + ch / 2 + 4, 'text-anchor': 'end', 'font-size': 11, fill: '#6b7280' }, d)));
  for (let dw = 0; dw < 7; dw++)
    for (let h = 0; h < 24; h++)
      root.append(svg('rect', { x: left + h * cw + 1, y: top + dw * ch + 1, width: cw - 2, height: ch - 2, fill: '#f0f1f4' }));
  for (const c of cells) {
    const r = svg('rect', { x: left + c.hour * cw + 1, y: top + c.dow * ch + 1, width: cw - 2, height: ch - 2,
      fill: scoreColor(c.median), class: 'cell' });
    r.append(svg('title', {}, `${DAYS[c.dow]} ${String(c.hour).padStart(2, '0')}:00 — median ${fmt(c.median)} over ${c.runs} runs`));
    root.append(r);
  }
  container.replaceChildren(root);
}

// ---- campus --------------------------------------------------------------

async function loadCampus() {
  const c = await getJSON('campus');
  const s = c.summary;
  cards(document.getElementById('campus-cards'), [
    ['runs', s.runs],
    ['median score', fmt(s.median_score)],
    ['median relative to adapter', fmt(s.median_adjusted)],
    ...figureCards(SHOW.CAMPUS_CARD, false, s),
    ['runs graded D or F', pct(s.poor_share)],
    ['D or F relative to adapter', pct(s.poor_share_adjusted)],
    ...figureCards(SHOW.CAMPUS_CARD, true, s),
  ]);
  const days = c.daily.map((d) => d.day.slice(5));
  barChart(document.getElementById('chart-runs'), days, c.daily.map((d) => d.runs));
  lineChart(document.getElementById('chart-relative'), days, [
    { name: 'absolute', values: c.daily.map((d) => d.median_score), color: '#2457c5' },
    { name: 'relative', values: c.daily.map((d) => d.median_adjusted), color: '#d2561d', dash: '5 3' },
  ]);
  document.querySelector('#standards tbody').replaceChildren(...c.standards.map((r) => el('tr', {},
    el('td', {}, r.standard), el('td', { class: 'num' }, r.runs), scoreCell(r.median_score, r.median_score_grade),
    scoreCell(r.median_adjusted, r.median_adjusted_grade), el('td', { class: 'num' }, pct(r.poor_share)),
    el('td', { class: 'num' }, pct(r.poor_share_adjusted)))));
  document.querySelector('#worst tbody').replaceChildren(...c.worst_access_points.map((r) => el('tr', {},
    apCell(r), el('td', {}, r.location), el('td', { class: 'num' }, r.runs),
    scoreCell(r.median_score, r.median_score_grade), el('td', {}, r.registry_building || 'not confirmed'))));
  const loadedRows = c.worst_loaded_access_points || [];
  document.querySelector('#worst-loaded tbody').replaceChildren(...loadedRows.map((r) => el('tr', {},
    apCell(r), el('td', {}, r.location), el('td', { class: 'num' }, r.runs),
    ...figureCells(WORST_LOADED_FIGURES, r),
    el('td', {}, r.registry_building || 'not confirmed'))));
}

// ---- building table ------------------------------------------------------

function sortValue(b, key) {
  if (key === 'standards') return b.standards.length ? b.standards[0].standard : null;
  return b[key];
}

function renderBuildings() {
  const f = state.filter.trim().toLowerCase();
  const rows = state.buildings.filter((b) => !f || b.name.toLowerCase().includes(f));
  const k = state.sortKey, dir = state.sortDir;
  rows.sort((a, b) => {
    const va = sortValue(a, k), vb = sortValue(b, k);
    if (va === null || va === undefined) return vb === null || vb === undefined ? a.name.localeCompare(b.name) : 1;
    if (vb === null || vb === undefined) return -1;
    const c = typeof va === 'string' ? va.localeCompare(vb) : va - vb;
    return c ? c * dir : a.name.localeCompare(b.name);
  });
  document.querySelectorAll('#building-table th').forEach((th) => {
    th.classList.toggle('asc', th.dataset.key === k && dir > 0);
    th.classList.toggle('desc', th.dataset.key === k && dir < 0);
  });
  document.querySelector('#building-table tbody').replaceChildren(...rows.map((b) => {
    const tr = el('tr', { 'data-name': b.name, class: b.runs ? '' : 'norun' },
      el('td', {}, b.name),
      el('td', { class: 'num' }, b.runs || 'no runs'),
      scoreCell(b.median_score, b.median_score_grade), scoreCell(b.p10_score, b.p10_score_grade),
      ...figureCells(TABLE_FIGURES, b),
      el('td', { class: 'num' }, pct(b.poor_share)),
      el('td', {}, b.standards.map((s) => `${s.standard} (${s.runs})`).join(', ')),
      el('td', {}, when(b.last_run)));
    if (b.name === state.selected) tr.classList.add('selected');
    tr.addEventListener('click', () => selectBuilding(b.name));
    return tr;
  }));
}

async function loadBuildings() {
  const r = await getJSON('buildings');
  state.buildings = r.buildings;
  renderBuildings();
}

// ---- one building --------------------------------------------------------

async function loadBuilding() {
  const name = state.selected;
  if (!name) return;
  const b = await getJSON('building', { name });
  document.getElementById('building').hidden = false;
  document.getElementById('building-name').textContent = name;
  const s = b.summary;
  cards(document.getElementById('building-cards'), [
    ['runs', s.runs],
    ['median score', fmt(s.median_score)],
    ['10th percentile', fmt(s.p10_score)],
    ...figureCards(SHOW.BUILDING_CARD, false, s),
    ['runs graded D or F', pct(s.poor_share)],
    ...figureCards(SHOW.BUILDING_CARD, true, s),
  ]);
  const days = b.daily.map((d) => d.day.slice(5));
  lineChart(document.getElementById('chart-daily'), days,
    [{ name: 'median', values: b.daily.map((d) => d.median), color: '#2457c5' }],
    [{ lo: b.daily.map((d) => d.p10), hi: b.daily.map((d) => d.p90), color: 'rgba(36,87,197,0.12)' },
     { lo: b.daily.map((d) => d.p25), hi: b.daily.map((d) => d.p75), color: 'rgba(36,87,197,0.22)' }]);
  heatmap(document.getElementById('chart-heatmap'), b.heatmap);
  const counts = GRADES.map((g) => b.grades[g]);
  if (counts.some((n) => n > 0))
    barChart(document.getElementById('chart-grades'), GRADES, counts,
      { colors: ['#0b7a35', '#2e9e4f', '#7a9a0b', '#b7791f', '#d2561d', '#b42318'] });
  else empty(document.getElementById('chart-grades'));
  document.querySelector('#aps tbody').replaceChildren(...b.access_points.map((a) => el('tr', {},
    apCell(a), el('td', { class: 'num' }, a.runs), scoreCell(a.median_score, a.median_score_grade),
    ...figureCells(AP_FIGURES, a),
    el('td', {}, a.registry_building ? 'confirmed: ' + a.registry_building : 'not confirmed'),
    el('td', {}, a.votes.map((v) => `${v.building}: ${v.votes}`).join(', ') || '–'))));
}

async function selectBuilding(name) {
  state.selected = name;
  renderBuildings();
  updateCsvLinks();
  try {
    await loadBuilding();
    document.getElementById('building').scrollIntoView({ behavior: 'instant', block: 'start' });
  } catch (e) {
    setStatus('Could not load ' + name + ': ' + e.message, true);
  }
}

// ---- CSV links -------------------------------------------------------------

// Each table's CSV link asks for what the table shows: the range, the
// viewer's time zone, the chosen building, the search box's text.
function updateCsvLinks() {
  document.querySelectorAll('a.csv').forEach((a) => {
    const q = new URLSearchParams({ range: state.range, tz: String(TZ), table: a.dataset.table });
    if (a.dataset.view === 'building') {
      if (!state.selected) return a.removeAttribute('href');
      q.set('name', state.selected);
    }
    if (a.dataset.view === 'buildings' && state.filter.trim()) q.set('search', state.filter.trim());
    a.href = API + a.dataset.view + '.csv?' + q.toString();
  });
}

// ---- page ----------------------------------------------------------------

async function refresh() {
  document.querySelectorAll('#ranges button').forEach((b) =>
    b.classList.toggle('active', b.dataset.range === state.range));
  setStatus('Loading…');
  updateCsvLinks();
  try {
    await Promise.all([loadCampus(), loadBuildings(), loadBuilding()]);
    setStatus('Updated ' + new Date().toLocaleTimeString());
  } catch (e) {
    setStatus('Could not load the statistics: ' + e.message, true);
  }
}

document.querySelectorAll('#ranges button').forEach((b) => b.addEventListener('click', () => {
  state.range = b.dataset.range;
  localStorage.setItem('lumora.range', state.range);
  refresh();
}));
document.querySelector('#building-table th[data-key="p10_score"]').after(
  ...TABLE_FIGURES.map((c) => el('th', { 'data-key': c.key, class: 'num' }, c.label)));
// After the access points' median score.
document.querySelector('#aps th:nth-child(3)').after(...AP_FIGURES.map((c) => el('th', { class: 'num' }, c.label)));
document.querySelectorAll('#building-table th').forEach((th) => th.addEventListener('click', () => {
  const k = th.dataset.key;
  if (state.sortKey === k) state.sortDir = -state.sortDir;
  else { state.sortKey = k; state.sortDir = k === 'name' || k === 'standards' ? 1 : -1; }
  renderBuildings();
}));
document.getElementById('search').addEventListener('input', (e) => {
  state.filter = e.target.value;
  renderBuildings();
  updateCsvLinks();
});
refresh();
// Who is signed in: the name the campus's sign-in gave through the proxy
// (nothing is shown after a password login, which everyone shares).
getJSON('me', {}).then((me) => {
  if (me.user) document.getElementById('user').textContent = 'Signed in as ' + me.user;
}).catch(() => {});
