// Drives the dashboard in Debian's headless chromium through playwright-core.
// Environment: LUMORA_DASHBOARD_URL (https://127.0.0.1:PORT), LUMORA_DASHBOARD_PASSWORD,
// LUMORA_ARTEFACTS (screenshot folder), LUMORA_BUILDING_A (a building with runs),
// LUMORA_BUILDING_EMPTY (a building without runs). The server signs in users through
// the trusted proxy (127.0.0.1) by X-Remote-User, and lets in only the group
// wifi-admins (X-Remote-Groups). Exits non-zero on the first failure.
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
  ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 }, timezoneId: 'UTC', locale: 'en-GB',
});
// The verdicts' views, which this build may not have: their 404 is the
// page's cue to leave the panel out, not a fault.
const optionalView = (url) => /\/dashboard\/api\/(diagnosis|access_point)\?/.test(url || '');
// Tables wider than the viewport, or than the box they scroll in: the page
// must fit 1280 px until the user asks for more columns.
const tooWide = (page) => page.$$eval('table', (ts) => ts.filter((t) => t.offsetParent !== null).map((t) => {
  const box = t.parentElement;
  const right = t.getBoundingClientRect().right;
  return right > document.documentElement.clientWidth + 1 || t.scrollWidth > box.clientWidth + 1
    ? `${t.id}: ${Math.round(t.scrollWidth)} px in ${box.clientWidth} px` : null;
}).filter(Boolean).concat(document.documentElement.scrollWidth > document.documentElement.clientWidth + 1
  ? ['page: ' + document.documentElement.scrollWidth + ' px'] : []));
try {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() !== 'error' && m.type() !== 'warning') return;
    if (optionalView(m.location().url) && m.text().includes('404')) return;
    problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('response', (r) => {
    if (r.status() >= 400 && !(r.status() === 404 && optionalView(r.url()))) problems.push(r.status() + ' ' + r.url());
  });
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

  // Whether this build gives the verdicts (what to fix): they add a card and
  // name the reasons.
  const verdictsGiven = (await context.request.get(base + '/dashboard/api/diagnosis?range=all&tz=0')).status() === 200;

  // The whole range: the table lists every building.
  await page.click('#ranges button[data-range="all"]');
  await page.waitForFunction(() => document.querySelector('#status').textContent.startsWith('Updated'));
  const names = () => page.$$eval('#building-table tbody tr[data-name]', (rs) => rs.map((r) => r.dataset.name));
  // Buildings without runs are folded behind one line, after the others.
  const folded = await names();
  const fold = await page.$eval('#building-table tbody tr.fold', (r) => r.textContent).catch(() => '');
  check(folded.includes(buildingA) && !folded.includes(buildingEmpty) && /^\d+ buildings? without runs/.test(fold),
    'buildings without runs are folded behind one line: ' + fold);
  check(await page.$$eval('#building-table tbody tr', (rs) => rs[rs.length - 1].classList.contains('fold')),
    'the folded line comes after the buildings with runs');
  await page.click('#building-table tbody tr.fold button');
  const all = await names();
  check(all.includes(buildingA) && all.includes(buildingEmpty) && all.length === folded.length + Number(fold.split(' ')[0]),
    'unfolded, the table lists buildings with and without runs');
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
  const byName = await page.$$eval('#building-table tbody tr[data-name]:not(.norun)', (rs) => rs.map((r) => r.dataset.name));
  check(byName.length >= 2 && byName.every((n, i) => i === 0 || byName[i - 1].localeCompare(n) <= 0),
    'name sorts alphabetically: ' + byName.join(' | '));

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
  // The link's figures, headed from the table of members: the signal in
  // whole dBm (the percentage where no run knew dBm), band, width, PHY rate.
  const apHeads = await page.$$eval('#aps thead th', (hs) => hs.map((h) => h.textContent));
  const apCol = (label) => apHeads.indexOf(label);
  check(ap1[apCol('Loaded down (ms)')] === '70.0' && ap1[apCol('Loaded up (ms)')] === '110.0' &&
    ap1[apCol('Signal')] === '50%' && ap1[apCol('Rise down (ms)')].startsWith('+'),
    'access point shows latency under load, its rise and its signal: ' + JSON.stringify(apCells));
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
    'latency uploading (ms, rise over idle)', 'median signal'].concat(verdictsGiven ? ['building verdict'] : [])),
  'building cards in order: ' + buildingNames.join(' | '));
  const signalCard = await page.$$eval('#building-cards .card', (cs) => cs.map((c) => c.textContent).find((t) => t.endsWith('median signal')));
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
  const links = await page.$$eval('a.csv[href]', (as) => as.map((a) => a.href));
  const withVerdicts = !(await page.$eval('#fix', (f) => f.hidden));
  check(links.length === (withVerdicts ? 8 : 7) && links.every((h) => h.includes('.csv?range=24h&tz=')),
    'a CSV link for each table shown, each for the chosen range: ' + links.join(' '));
  const apLink = await page.$eval('a.csv[data-view="building"][data-table="access_points"]', (a) => a.href);
  check(apLink.includes('name=' + encodeURIComponent(buildingA).replace(/%20/g, '+')), 'the access points link names the building: ' + apLink);
  const apCsv = await context.request.get(apLink);
  const apLines = (await apCsv.text()).split('\r\n').filter((l) => l);
  const apRows = await page.$$eval('#aps tbody tr', (rs) => rs.length);
  check(apCsv.status() === 200 && apCsv.headers()['content-type'].startsWith('text/csv') &&
    apLines[0].startsWith('bssid,name,floor,runs,') && apLines.length === apRows + 1,
  `the access points CSV has the header and the ${apRows} rows of the table: ` + apLines.join(' / '));
  // Its file is named after the building, so two buildings' files differ.
  const slug = buildingA.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '');
  const disposition = apCsv.headers()['content-disposition'] || '';
  check(disposition.includes(`filename="lumora-building-access-points-${slug}-24h.csv"`),
    'the access points CSV is named after the building: ' + disposition);
  await page.fill('#search', buildingA.slice(0, 4));
  const searchLink = await page.$eval('a.csv[data-view="buildings"]', (a) => a.href);
  check(searchLink.includes('search=' + encodeURIComponent(buildingA.slice(0, 4)).replace(/%20/g, '+')),
    'the buildings link carries the search: ' + searchLink);
  await page.fill('#search', '');

  // Tables fit 1280 px: the columns that matter first, the rest on demand.
  await page.click('#ranges button[data-range="all"]');
  await page.waitForFunction(() => document.querySelector('#status').textContent.startsWith('Updated'));
  check((await tooWide(page)).length === 0, 'at 1280 px no table is wider than the screen: ' + (await tooWide(page)).join('; '));
  const visibleHeads = () => page.$$eval('#building-table thead th', (hs) => hs.filter((h) => h.offsetParent !== null && getComputedStyle(h).display !== 'none').map((h) => h.dataset.key));
  const fewer = await visibleHeads();
  check(fewer.includes('median_score') && fewer.includes('poor_share') && fewer.includes('download_latency_increase') &&
    !fewer.includes('last_run'), 'the buildings table shows the columns that matter first: ' + fewer.join(' '));
  await page.click('button[data-more="building-table"]');
  const more = await visibleHeads();
  check(more.includes('last_run') && more.includes('standards') && more.includes('median_upload_latency_loaded') &&
    more.length > fewer.length, 'More columns shows the rest: ' + more.join(' '));
  await page.click('button[data-more="building-table"]');
  await page.screenshot({ path: join(out, 'dashboard-1280.png'), fullPage: true });

  // Worst lists: a reason for each row, and each row opens its access point.
  const loadedReason = await page.$eval('#worst-loaded tbody tr td.reason', (t) => t.textContent);
  // Without a verdict, the figures say why: AP3's latency rises 110 ms.
  check(verdictsGiven ? loadedReason.length > 0 : /under load/.test(loadedReason), 'the rise list says why: ' + loadedReason);
  const worstReasons = await page.$$eval('#worst tbody tr td.reason', (ts) => ts.map((t) => t.textContent));
  check(worstReasons.length > 0 && worstReasons.every((r) => r.length > 0), 'the worst list says why: ' + worstReasons.join(' | '));
  await page.click('#worst-loaded tbody tr');
  await page.waitForSelector('#ap:not([hidden])');
  check((await page.textContent('#ap-name')) === '00:11:22:33:44:03' &&
    new URLSearchParams(new URL(page.url()).hash.slice(1)).get('ap') === '00:11:22:33:44:03',
  'a row of the rise list opens its access point, with a link to share: ' + page.url());
  // A building's access point row opens its detail.
  await page.click(`#building-table tbody tr[data-name="${buildingA}"]`);
  await page.waitForFunction((n) => !document.querySelector('#building').hidden &&
    document.querySelector('#building-name').textContent === n && document.querySelector('#aps tbody tr'), buildingA);
  check(new URLSearchParams(new URL(page.url()).hash.slice(1)).get('building') === buildingA,
    'a building row puts the building in the address: ' + page.url());
  await page.click('#aps tbody tr[data-bssid="00:11:22:33:44:01"]');
  await page.waitForFunction(() => document.querySelector('#ap-name').textContent === '00:11:22:33:44:01');
  check((await page.textContent('#ap-building')).includes(buildingA), 'the access point detail names its building');
  check((await tooWide(page)).length === 0, 'with a building and an access point open, still no table wider than 1280 px: ' + (await tooWide(page)).join('; '));

  // Deep links: the address alone opens the building, or the access point.
  const linked = await context.newPage();
  linked.on('pageerror', (e) => problems.push(String(e)));
  await linked.goto(base + '/dashboard/#building=' + encodeURIComponent(buildingA));
  await linked.waitForSelector('#building:not([hidden]) #aps tbody tr');
  check((await linked.textContent('#building-name')) === buildingA, 'a #building= link opens the building');
  await linked.goto(base + '/dashboard/#ap=00:11:22:33:44:03');
  await linked.waitForFunction(() => !document.querySelector('#ap').hidden &&
    document.querySelector('#ap-name').textContent === '00:11:22:33:44:03');
  const apPlace = await linked.textContent('#ap-building');
  check(apPlace.startsWith('in ') && !(await linked.$eval('#building', (b) => b.hidden)),
    'an #ap= link opens the access point and its building: ' + apPlace);
  await linked.close();

  // What to fix: with the verdicts' view the ranked list, its filter and
  // the verdict column; without it (404 on this build) the panel is left out
  // quietly.
  const diagnosis = await context.request.get(base + '/dashboard/api/diagnosis?range=all&tz=0');
  const errorShown = await page.$eval('#status', (s) => s.classList.contains('error'));
  if (diagnosis.status() === 404) {
    check(await page.$eval('#fix', (f) => f.hidden) && !errorShown, 'without the verdicts the panel is hidden, with no error');
    console.log('skip what-to-fix panel: GET /dashboard/api/diagnosis answers 404 on this build (the verdicts are not in it)');
  } else {
    const verdicts = (await diagnosis.json()).access_points;
    check(!(await page.$eval('#fix', (f) => f.hidden)), 'the what-to-fix panel is shown');
    check(await page.$eval('#fix', (f) => f.compareDocumentPosition(document.querySelector('#campus')) & Node.DOCUMENT_POSITION_FOLLOWING),
      'what to fix comes first on the campus view');
    const needing = verdicts.filter((a) => a.cause !== 'healthy' && a.cause !== 'insufficient_data');
    const fixRows = await page.$$eval('#fix-table tbody tr', (rs) => rs.map((r) => [...r.children].map((t) => t.textContent)));
    check(fixRows.length === needing.length && fixRows.every((r, i) => r[0] === needing[i].bssid && r[3] === needing[i].evidence),
      'the panel lists the access points needing a fix, in the order to fix them, with evidence: ' + JSON.stringify(fixRows));
    await page.selectOption('#fix-cause', 'all');
    check((await page.$$eval('#fix-table tbody tr', (rs) => rs.length)) === verdicts.length, 'the filter shows all verdicts');
    const cause = verdicts[0].cause;
    await page.selectOption('#fix-cause', cause);
    const causes = await page.$$eval('#fix-table tbody tr', (rs) => rs.map((r) => r.dataset.cause));
    check(causes.length === verdicts.filter((a) => a.cause === cause).length && causes.every((c) => c === cause),
      'the filter by cause keeps that cause: ' + cause);
    const first = verdicts[0];
    await page.click('#fix-table tbody tr');
    await page.waitForFunction((n) => document.querySelector('#building-name').textContent === n &&
      document.querySelector('#aps tbody tr'), first.building);
    check(true, 'a verdict row opens its building: ' + first.building);
    const verdictCells = await page.$$eval('#aps tbody tr td.cause', (ts) => ts.map((t) => t.textContent));
    check(verdictCells.length > 0 && verdictCells.every((t) => t !== '–'), 'the building\'s access points show their verdict: ' + verdictCells.join(' | '));
    const profile = await context.request.get(base + '/dashboard/api/access_point?range=all&tz=0&bssid=' + encodeURIComponent(first.bssid));
    if (profile.status() === 200) {
      await page.waitForSelector('#ap-profile:not([hidden]) #chart-ap-rise svg');
      check(await page.$$eval('#chart-ap-rise rect.bar', (b) => b.length) === 24, 'the access point shows its 24 hours');
    }
    await page.screenshot({ path: join(out, 'dashboard-fix.png'), fullPage: true });
  }

  // "Updated" is when the service computed the answers (generated_at), and
  // the page asks again every minute. The browser's clock is set years away
  // from the service's, so a time from it would show.
  const clocked = await context.newPage();
  clocked.on('pageerror', (e) => problems.push(String(e)));
  const generated = [];
  let campusAsked = 0;
  clocked.on('request', (r) => { if (r.url().includes('/dashboard/api/campus?')) campusAsked++; });
  clocked.on('response', async (r) => {
    if (!/\/dashboard\/api\/(campus|buildings|building|diagnosis)\?/.test(r.url()) || r.status() !== 200) return;
    try { generated.push((await r.json()).generated_at); } catch { /* not JSON */ }
  });
  await clocked.clock.install({ time: new Date('2031-06-01T03:04:05Z') });
  await clocked.goto(base + '/dashboard/');
  await clocked.waitForFunction(() => document.querySelector('#status').textContent.startsWith('Updated'));
  const shown = await clocked.textContent('#status');
  const expected = await clocked.evaluate((t) => 'Updated ' + new Date(t).toLocaleTimeString(), Math.min(...generated));
  check(generated.length >= 2 && shown === expected, `"Updated" shows generated_at: ${shown} (expected ${expected})`);
  const asked = campusAsked;
  await clocked.clock.runFor(30 * 1000);
  check(campusAsked === asked, 'no refresh before the minute is up');
  await Promise.all([clocked.waitForRequest((r) => r.url().includes('/dashboard/api/campus?')), clocked.clock.runFor(31 * 1000)]);
  await clocked.waitForFunction(() => document.querySelector('#status').textContent.startsWith('Updated'));
  check(campusAsked === asked + 1, 'the page asks again after a minute');
  await clocked.close();

  // A user the proxy signed in, outside the allowed groups: the page says so
  // in the dashboard's own look; the API keeps its JSON refusal.
  const outsider = await context.newPage();
  await outsider.setExtraHTTPHeaders({ 'X-Remote-User': 'outsider@campus.example', 'X-Remote-Groups': 'students' });
  const refused = await outsider.goto(base + '/dashboard/');
  check(refused.status() === 403 && refused.headers()['content-type'].startsWith('text/html'),
    'a user outside the groups gets a 403 page (got ' + refused.status() + ' ' + refused.headers()['content-type'] + ')');
  check((await outsider.textContent('#forbidden h2')) === 'No access', 'the 403 page says no access');
  const look = await outsider.$eval('body', (b) => getComputedStyle(b).backgroundColor);
  check(look === 'rgb(246, 247, 249)', 'the 403 page has the dashboard\'s style: ' + look);
  const refusedApi = await outsider.evaluate(async () => {
    const r = await fetch('/dashboard/api/campus');
    return [r.status, r.headers.get('content-type'), (await r.json()).message];
  });
  check(refusedApi[0] === 403 && refusedApi[1] === 'application/json' && /no group allowed/.test(refusedApi[2]),
    'the API answers the outsider with its JSON 403: ' + JSON.stringify(refusedApi));
  await outsider.screenshot({ path: join(out, 'dashboard-403.png') });
  await outsider.close();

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
