// Drives the dashboard in Debian's headless chromium through playwright-core.
// Environment: LUMORA_DASHBOARD_URL (https://127.0.0.1:PORT), LUMORA_DASHBOARD_PASSWORD,
// LUMORA_ARTEFACTS (screenshot folder), LUMORA_BUILDING_A (a building with runs),
// LUMORA_BUILDING_EMPTY (a building without runs). Exits non-zero on the first failure.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const base = process.env.LUMORA_DASHBOARD_URL;
const password = process.env.LUMORA_DASHBOARD_PASSWORD;
const out = process.env.LUMORA_ARTEFACTS;
const buildingA = process.env.LUMORA_BUILDING_A;
const buildingEmpty = process.env.LUMORA_BUILDING_EMPTY;
mkdirSync(out, { recursive: true });

let failures = 0, passes = 0;
function check(cond, what) {
  if (cond) { passes++; console.log('ok   ' + what); }
  else { failures++; console.log('FAIL ' + what); }
}

const profile = mkdtempSync(join(tmpdir(), 'lumora-chromium-'));
// A fresh profile folder each run, given as --user-data-dir through the
// persistent-context call (playwright refuses the flag itself).
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  ignoreHTTPSErrors: true, viewport: { width: 1400, height: 900 }, timezoneId: 'UTC', locale: 'en-GB',
});
try {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(r.status() + ' ' + r.url()); });
  // Nothing may leave loopback.
  const foreign = [];
  page.on('request', (r) => { if (!r.url().startsWith(base)) foreign.push(r.url()); });

  // Data needs a login: the API refuses, the page sends to the form.
  const api = await context.request.get(base + '/dashboard/api/buildings?range=all');
  check(api.status() === 401, 'API without login answers 401 (got ' + api.status() + ')');
  await page.goto(base + '/dashboard/');
  check(page.url() === base + '/dashboard/login', 'page without login goes to the login form');
  await page.fill('#password', 'not the password');
  await page.click('button[type=submit]');
  await page.waitForSelector('#failed:not([hidden])');
  check(page.url().endsWith('/dashboard/login?failed=1'), 'wrong password stays on the form with a note');
  await page.screenshot({ path: join(out, 'dashboard-login.png') });
  await page.fill('#password', password);
  await Promise.all([page.waitForURL(base + '/dashboard/'), page.click('button[type=submit]')]);
  const cookies = await context.cookies();
  const c = cookies.find((x) => x.name === '__Host-lumora_dashboard');
  check(c && c.httpOnly && c.secure && c.sameSite === 'Strict' && c.path === '/', 'session cookie is __Host-, HttpOnly, Secure, SameSite=Strict, Path=/');

  // The whole range: the table lists every building.
  await page.click('#ranges button[data-range="all"]');
  await page.waitForFunction(() => document.querySelector('#status').textContent.startsWith('Updated'));
  const names = () => page.$$eval('#building-table tbody tr', (rs) => rs.map((r) => r.dataset.name));
  const all = await names();
  check(all.includes(buildingA) && all.includes(buildingEmpty), 'table lists buildings with and without runs');
  const emptyRow = await page.$eval(`#building-table tbody tr[data-name="${buildingEmpty}"]`, (r) => r.children[1].textContent);
  check(emptyRow === 'no runs', 'a building without runs says so (got ' + emptyRow + ')');
  check(all[0] === buildingA, 'default order is most runs first (got ' + all[0] + ')');
  await page.screenshot({ path: join(out, 'dashboard-campus.png'), fullPage: true });

  // Sorting by median score, both ways; buildings without runs stay last.
  await page.click('#building-table th[data-key="median_score"]');
  const scores = async () => page.$$eval('#building-table tbody tr td:nth-child(3)', (ts) => ts.map((t) => t.textContent));
  const desc = (await scores()).filter((s) => s !== '–').map(Number);
  check(desc.length >= 2 && desc.every((v, i) => i === 0 || desc[i - 1] >= v), 'median score sorts descending: ' + desc.join(' '));
  await page.click('#building-table th[data-key="median_score"]');
  const ascAll = await scores();
  const asc = ascAll.filter((s) => s !== '–').map(Number);
  check(asc.every((v, i) => i === 0 || asc[i - 1] <= v) && ascAll[ascAll.length - 1] === '–', 'then ascending, empty last: ' + asc.join(' '));
  // Latency under load: the building's medians and their rise over idle in
  // columns of their own, sortable like the others.
  const cellsOf = (name) => page.$$eval(`#building-table tbody tr[data-name="${name}"] td`, (ts) => ts.map((t) => t.textContent));
  const heads = await page.$$eval('#building-table th', (ts) => ts.map((t) => t.dataset.key));
  const col = (key) => heads.indexOf(key);
  const rowA = await cellsOf(buildingA);
  check(col('median_download_latency_loaded') > col('median_latency') &&
    rowA[col('median_download_latency_loaded')] === '60.0' && rowA[col('download_latency_increase')] === '+40.0' &&
    rowA[col('median_upload_latency_loaded')] === '81.0' && rowA[col('upload_latency_increase')] === '+61.0',
  'building A shows its latency under load and the rise over idle: ' + rowA.join(' | '));
  const rowEmpty = await cellsOf(buildingEmpty);
  check(rowEmpty[col('median_download_latency_loaded')] === '–', 'a building without runs has no latency under load');
  await page.click('#building-table th[data-key="download_latency_increase"]');
  const rises = (await page.$$eval(`#building-table tbody tr td:nth-child(${col('download_latency_increase') + 1})`,
    (ts) => ts.map((t) => t.textContent))).filter((s) => s !== '–').map(Number);
  check(rises.length >= 2 && rises.every((v, i) => i === 0 || rises[i - 1] >= v), 'rise under load sorts descending: ' + rises.join(' '));
  // The campus names the access points whose latency rises most.
  const loadedAps = await page.$$eval('#worst-loaded tbody tr', (rs) => rs.map((r) => [...r.children].map((t) => t.textContent)));
  check(loadedAps.length === 1 && loadedAps[0][0] === '00:11:22:33:44:03' && loadedAps[0][4] === '+100.0' &&
    loadedAps[0][6] === '+110.0' && loadedAps[0][7] === '35%',
  'worst rise under load names AP3 with its rises and signal: ' + JSON.stringify(loadedAps));
  const campusCards = await page.$$eval('#campus-cards .card', (cs) => cs.map((c) => c.textContent));
  check(campusCards.some((c) => c.startsWith('85.0 (+55.0)')), 'campus card shows latency downloading and its rise: ' + campusCards.join(' | '));
  // The summary cards' names, in their order (the figures' from the table of members).
  const cardNames = (id) => page.$$eval(`#${id} .card .k`, (ks) => ks.map((k) => k.textContent));
  const campusNames = await cardNames('campus-cards');
  check(JSON.stringify(campusNames) === JSON.stringify(['runs', 'median score', 'median relative to adapter',
    'runs graded D or F', 'D or F relative to adapter', 'latency downloading (ms, rise over idle)',
    'latency uploading (ms, rise over idle)']), 'campus cards in order: ' + campusNames.join(' | '));

  await page.click('#building-table th[data-key="name"]');
  const byName = await names();
  check(byName.slice(0, 5).every((n, i) => i === 0 || byName[i - 1].localeCompare(n) <= 0), 'name sorts alphabetically');

  // The search box filters.
  await page.fill('#search', buildingA.slice(0, 6).toLowerCase());
  const filtered = await names();
  check(filtered.includes(buildingA) && filtered.length < all.length, `search narrows the table to ${filtered.length} rows`);
  await page.fill('#search', 'zzz-no-such-building');
  check((await names()).length === 0, 'search without match shows no rows');
  await page.fill('#search', '');

  // A building's charts.
  await page.click(`#building-table tbody tr[data-name="${buildingA}"]`);
  await page.waitForSelector('#building:not([hidden]) #chart-daily svg');
  check((await page.textContent('#building-name')) === buildingA, 'building view opens for the clicked row');
  check(await page.$$eval('#chart-daily polyline.series', (x) => x.length) === 1, 'score over time draws the median line');
  check(await page.$$eval('#chart-daily polygon.band', (x) => x.length) === 2, 'score over time draws the two spread bands');
  const cells = await page.$$eval('#chart-heatmap rect.cell', (x) => x.length);
  check(cells === 5, 'heat map fills one cell per weekday and hour with runs (got ' + cells + ')');
  check(await page.$$eval('#chart-grades rect.bar', (x) => x.length) === 6, 'grade chart has six bars');
  const aps = await page.$$eval('#aps tbody tr', (rs) => rs.map((r) => r.textContent));
  check(aps.length === 2 && aps[0].includes('confirmed: ' + buildingA), 'access points show the registry state: ' + aps.join(' | '));
  // Each access point's median signal beside its latency under load.
  const apCells = await page.$$eval('#aps tbody tr', (rs) => rs.map((r) => [...r.children].map((t) => t.textContent)));
  const ap1 = apCells.find((r) => r[0] === '00:11:22:33:44:01') || [];
  check(ap1[3] === '70.0' && ap1[4] === '110.0' && ap1[5] === '50%',
    'access point shows latency under load and its signal: ' + JSON.stringify(apCells));
  // The link's figures, headed from the table of members: the signal in
  // whole dBm (the percentage where no run knew dBm), band, width, PHY rate.
  const apHeads = await page.$$eval('#aps thead th', (hs) => hs.map((h) => h.textContent));
  const apCol = (label) => apHeads.indexOf(label);
  check(apCol('Signal (dBm)') > 0 && apCol('Band') > 0 && apCol('Width (MHz)') > 0 && apCol('PHY rx (Mbps)') > 0,
    'access point table heads the link figures: ' + apHeads.join(' | '));
  const ap2 = apCells.find((r) => r[0] === '00:11:22:33:44:02') || [];
  check(ap1[apCol('Signal (dBm)')] === '-63 dBm' && ap1[apCol('Band')] === '5 GHz' &&
    ap1[apCol('Width (MHz)')] === '80' && ap1[apCol('PHY rx (Mbps)')] === '633.5',
    'access point shows its link figures: ' + JSON.stringify(ap1));
  check(ap2[apCol('Signal (dBm)')] === '90%' && ap2[apCol('Band')] === '–',
    'an access point without dBm shows its percentage: ' + JSON.stringify(ap2));
  const buildingNames = await cardNames('building-cards');
  check(JSON.stringify(buildingNames) === JSON.stringify(['runs', 'median score', '10th percentile',
    'median download (Mbps)', 'median latency (ms)', 'runs graded D or F', 'latency downloading (ms, rise over idle)',
    'latency uploading (ms, rise over idle)', 'median signal']), 'building cards in order: ' + buildingNames.join(' | '));
  const signalCard = await page.$$eval('#building-cards .card', (cs) => cs.map((c) => c.textContent).pop());
  check(/^\d+%median signal$|^–median signal$/.test(signalCard), 'the signal card shows a percentage: ' + signalCard);
  await page.locator('#building').screenshot({ path: join(out, 'dashboard-building.png') });

  // The range filter reaches every view.
  await page.click('#ranges button[data-range="24h"]');
  await page.waitForFunction(() => document.querySelector('#status').textContent.startsWith('Updated'));
  const runsCard = await page.$eval('#building-cards .card .v', (e) => e.textContent);
  check(runsCard === '2', 'last 24 hours: the building shows 2 runs (got ' + runsCard + ')');
  const campusRuns = await page.$eval('#campus-cards .card .v', (e) => e.textContent);
  check(campusRuns === '3', 'last 24 hours: the campus shows 3 runs (got ' + campusRuns + ')');
  await page.screenshot({ path: join(out, 'dashboard-24h.png'), fullPage: true });

  // Each table has a CSV link that asks for what the table shows, and the
  // file it gives holds the table's rows.
  const links = await page.$$eval('a.csv', (as) => as.map((a) => a.href));
  check(links.length === 7 && links.every((h) => h.includes('.csv?range=24h&tz=')),
    'seven CSV links, each for the chosen range: ' + links.join(' '));
  const apLink = await page.$eval('a.csv[data-view="building"][data-table="access_points"]', (a) => a.href);
  check(apLink.includes('name=' + encodeURIComponent(buildingA).replace(/%20/g, '+')), 'the access points link names the building: ' + apLink);
  const apCsv = await context.request.get(apLink);
  const apLines = (await apCsv.text()).split('\r\n').filter((l) => l);
  const apRows = await page.$$eval('#aps tbody tr', (rs) => rs.length);
  check(apCsv.status() === 200 && apCsv.headers()['content-type'].startsWith('text/csv') &&
    apLines[0].startsWith('bssid,name,floor,runs,') && apLines.length === apRows + 1,
  `the access points CSV has the header and the ${apRows} rows of the table: ` + apLines.join(' / '));
  await page.fill('#search', buildingA.slice(0, 4));
  const searchLink = await page.$eval('a.csv[data-view="buildings"]', (a) => a.href);
  check(searchLink.includes('search=' + encodeURIComponent(buildingA.slice(0, 4)).replace(/%20/g, '+')),
    'the buildings link carries the search: ' + searchLink);
  await page.fill('#search', '');

  // Sign out ends the session.
  await Promise.all([page.waitForURL(base + '/dashboard/login'), page.click('button.link')]);
  const after = await context.request.get(base + '/dashboard/api/campus');
  check(after.status() === 401, 'after sign-out the API answers 401');

  check(problems.length === 0, 'no console errors: ' + JSON.stringify(problems));
  check(foreign.length === 0, 'no request leaves the service: ' + JSON.stringify(foreign));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
