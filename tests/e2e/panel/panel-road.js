'use strict';
// Drives the admin panel in headless Chromium against a running server.
// Usage: node panel-road.js '<json>' with {mode, base, pin, chromium, shots,
// operator, colleague, players: [guid...]}.
// Talks to the test program that started it in JSON lines: it writes
// {"ask":...} on stdout and reads one answer line on stdin; it ends with
// {"done":true} or {"failed":"...","step":"..."} (after screenshots of every
// open page).
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const puppeteer = require(path.join(__dirname, '..', '..', 'support', 'node_modules', 'puppeteer-core'));

const config = JSON.parse(process.argv[2]);
const kWait = 30000;
const desktop = { width: 1280, height: 800 };
const phone = { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 1 };

let step = 'start';
const answers = [];
let wake = null;
const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  answers.push(JSON.parse(line));
  if (wake) wake();
});
input.on('close', () => {
  answers.push({ error: 'the test program closed the pipe' });
  if (wake) wake();
});

async function ask(question) {
  process.stdout.write(`${JSON.stringify(question)}\n`);
  while (answers.length === 0) await new Promise((resolve) => { wake = resolve; });
  wake = null;
  const answer = answers.shift();
  if (answer.error) throw new Error(`${question.ask}: ${answer.error}`);
  return answer;
}

const pages = [];
const problems = [];
// While the browser is told it is offline, its failed requests are the point.
let offline = false;
// So are the server's answers while its disk fails under it.
let diskFailing = false;

async function open(context, name, viewport = desktop) {
  const page = await context.newPage();
  await page.setViewport(viewport);
  page.setDefaultTimeout(kWait);
  page.on('pageerror', (error) => problems.push(`${name}: uncaught ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && !/status of 40[13]|status of 429/.test(message.text())
      && !(offline && /ERR_INTERNET_DISCONNECTED/.test(message.text()))
      && !(diskFailing && /status of 50[07]/.test(message.text()))) {
      problems.push(`${name}: console error ${message.text()}`);
    }
  });
  pages.push({ name, page });
  return page;
}

async function shot(page, name) {
  fs.mkdirSync(config.shots, { recursive: true });
  await page.screenshot({ path: path.join(config.shots, `${name}.png`), fullPage: true });
}

async function text(page, selector) {
  await page.waitForSelector(selector, { visible: true });
  return page.$eval(selector, (e) => e.textContent);
}

// Waits until the element's text contains `wanted`.
async function waitText(page, selector, wanted) {
  try {
    await page.waitForFunction((s, w) => {
      const e = document.querySelector(s);
      return e && e.textContent.includes(w);
    }, {}, selector, wanted);
  } catch (e) {
    const now = await page.$eval(selector, (el) => el.textContent).catch(() => '<missing>');
    throw new Error(`${selector} never showed "${wanted}"; it shows "${now}"`);
  }
}

async function clickNav(page, title) {
  const links = await page.$$('#nav a');
  for (const link of links) {
    if ((await link.evaluate((e) => e.textContent)) === title) {
      await link.click();
      return;
    }
  }
  throw new Error(`no "${title}" in the navigation`);
}

async function navTitles(page) {
  return page.$$eval('#nav a', (links) => links.map((l) => l.textContent));
}

function expectEqual(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

// Confirms the open dialog, filling its fields first.
async function confirmDialog(page, fields = {}) {
  await page.waitForSelector('dialog[open]', { visible: true });
  for (const [name, value] of Object.entries(fields)) await page.type(`dialog[open] [name="${name}"]`, value);
  await page.click('dialog[open] button[type="submit"]');
  await page.waitForFunction(() => !document.querySelector('dialog[open]'));
}

// A dialog whose confirmation cannot be taken back opens on its first field
// or on Cancel, never on its confirm button.
async function expectSafeFirstFocus(page, what) {
  await page.waitForSelector('dialog[open]', { visible: true });
  await expectFocus(page, 'dialog[open] input, dialog[open] button.secondary', `opening ${what}`);
}

// The time zone the browser is put in for the live log: one whose clock is
// far from the server's, which runs in this process's.
function farZone() {
  return new Date().getTimezoneOffset() === -840 ? 'America/Anchorage' : 'Pacific/Kiritimati';
}

// The list shows the relay's state when it was read: refreshed until the
// counts show `wanted`, within the deadline.
async function refreshUntil(page, wanted) {
  const until = Date.now() + kWait;
  while (true) {
    await page.click('#players-refresh');
    await page.waitForFunction(() => !document.querySelector('#players-rows[aria-busy]'));
    const shown = await page.$eval('#players-counts', (e) => e.textContent);
    if (shown.includes(wanted)) return;
    if (Date.now() > until) throw new Error(`the player counts never showed "${wanted}": "${shown}"`);
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
}

const row = (guid) => `#players-rows tr[data-guid="${guid}"]`;

// After a row action the list is rebuilt: keyboard focus must be back on the
// element `selector` names (the row's control, or the notice), not on the page.
async function expectFocus(page, selector, what) {
  try {
    await page.waitForFunction((s) => document.activeElement && document.activeElement.matches(s), {}, selector);
  } catch (e) {
    const now = await page.evaluate(() => {
      const a = document.activeElement;
      return a ? `${a.tagName.toLowerCase()} "${a.getAttribute('aria-label') || a.textContent.slice(0, 40)}"` : 'nothing';
    });
    throw new Error(`after ${what} the focus is on ${now}, not on ${selector}`);
  }
}

async function clickRowButton(page, rowSelector, label) {
  await page.waitForSelector(rowSelector);
  const buttons = await page.$$(`${rowSelector} button`);
  for (const button of buttons) {
    if ((await button.evaluate((e) => e.textContent)) === label) {
      await button.click();
      return;
    }
  }
  throw new Error(`${rowSelector} has no "${label}" button`);
}

async function signIn(page, subject, name) {
  await ask({ ask: 'next-sign-in', sub: subject, name });
  await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click('#sign-in')]);
  await waitText(page, '#who-name', name);
}

// The server's own answer to a request made from the page, with its session.
async function fetchJson(page, url) {
  return page.evaluate(async (u) => {
    const response = await fetch(u, { headers: { Accept: 'application/json' } });
    if (!response.ok) throw new Error(`GET ${u} answered ${response.status}`);
    return response.json();
  }, url);
}

async function playerOnServer(page, guid) {
  const list = await fetchJson(page, `/api/admin/game-players?search=${guid}`);
  const player = list.items.find((p) => p.userGuid === guid);
  if (!player) throw new Error(`the server lists no player ${guid}`);
  return player;
}

// First run from the console's PIN, signed in as the superuser on the overview.
async function firstRun(page) {
  step = 'first run';
  await page.goto(`${config.base}/`, { waitUntil: 'networkidle0' });
  await page.type('#setup-pin', config.pin);
  await page.click('#verify-pin');
  await waitText(page, '#pin-accepted', 'PIN accepted');
  await signIn(page, config.operator, 'Operator');
}

// The superuser's page after the first run, with Alpha and Bravo online and
// the colleague an administrator who has not signed in yet (so named by the
// account ID); the selector of the colleague's row.
async function operatorWithPlayersAndColleague(page) {
  await firstRun(page);
  await ask({ ask: 'play', subject: config.players[0], name: 'Alpha' });
  await ask({ ask: 'play', subject: config.players[1], name: 'Bravo' });
  step = 'a colleague made an administrator';
  await page.goto(`${config.base}/administrators`, { waitUntil: 'networkidle0' });
  await page.type('#admin-add-guid', config.colleague);
  await page.click('#admin-add');
  const colleagueRow = `#admins-rows tr[data-subject="${config.colleague}"]`;
  await page.waitForSelector(`${colleagueRow} input[data-permission="users.manage"]:checked`);
  return colleagueRow;
}

async function road(browser) {
  const base = config.base;
  const [playerA, playerB] = config.players;
  const context = browser.defaultBrowserContext();
  const page = await open(context, 'operator');

  step = 'first run: the setup page';
  await page.goto(`${base}/`, { waitUntil: 'networkidle0' });
  expectEqual(new URL(page.url()).pathname, '/setup', 'first-run address');
  await shot(page, 'setup-desktop');
  step = 'first run: an empty PIN gets the panel\'s sentence';
  await page.click('#verify-pin');
  await waitText(page, '#pin-errors', 'Enter the PIN first.');
  await waitText(page, '#pin-hint', 'after them each wrong PIN pauses every PIN check');
  step = 'first run: a wrong PIN';
  const wrong = config.pin === '000000' ? '111111' : '000000';
  await page.type('#setup-pin', wrong);
  await page.keyboard.press('Enter');
  await waitText(page, '#pin-errors', 'That PIN is wrong');
  step = 'first run: the PIN from the console';
  await page.$eval('#setup-pin', (e) => { e.value = ''; });
  await page.type('#setup-pin', config.pin);
  await page.click('#verify-pin');
  await waitText(page, '#pin-accepted', 'PIN accepted');
  step = 'first run: sign-in through the authority';
  await signIn(page, config.operator, 'Operator');
  await waitText(page, '#me-role', 'Superuser');
  expectEqual(await navTitles(page), ['Overview', 'Players', 'Administrators', 'Settings', 'Live log'], 'superuser pages');
  await waitText(page, '#status-refreshed', 'Refreshed at');
  expectEqual(await text(page, '#status-online'), '0', 'players online before any game client');
  await shot(page, 'overview-desktop');
  step = 'overview: the figures are marked out of date while the server cannot be reached';
  const bold = () => page.$eval('#status-online', (e) => getComputedStyle(e).fontWeight);
  if (Number(await bold()) < 600) throw new Error('the current figures are not bold');
  offline = true;
  await page.setOfflineMode(true);
  await page.click('#status-refresh');
  await waitText(page, '#status-refreshed', 'Out of date: these figures are from');
  await page.waitForSelector('#status-figures.stale');
  await waitText(page, '#status-error', 'The server could not be reached');
  const outage = await text(page, '#status-error');
  if (outage.includes('(')) throw new Error(`the outage is told with the browser's own words: "${outage}"`);
  if (Number(await bold()) >= 600) throw new Error('the out-of-date figures are still bold');
  await shot(page, 'overview-stale');
  await page.setOfflineMode(false);
  await page.click('#status-refresh');
  await waitText(page, '#status-refreshed', 'Refreshed at');
  await page.waitForSelector('#status-figures:not(.stale)');
  offline = false;
  step = 'first run: setup is gone';
  await page.goto(`${base}/setup`, { waitUntil: 'networkidle0' });
  await waitText(page, '#who-name', 'Operator');
  expectEqual(new URL(page.url()).pathname, '/', 'address of /setup after setup');

  step = 'players: a real game client is online';
  await ask({ ask: 'play', subject: playerA, name: 'Alpha' });
  await ask({ ask: 'play', subject: playerB, name: 'Bravo' });
  await page.reload({ waitUntil: 'networkidle0' });
  await waitText(page, '#status-online', '2');
  await clickNav(page, 'Players');
  await waitText(page, `${row(playerA)} .badges`, 'online');
  await waitText(page, '#players-counts', '2 online');
  await shot(page, 'players-desktop');
  step = 'players: search';
  await page.type('#players-search', 'Brav');
  await page.waitForFunction((b) => {
    const rows = document.querySelectorAll('#players-rows tr[data-guid]');
    return rows.length === 1 && rows[0].dataset.guid === b;
  }, {}, playerB);
  await page.$eval('#players-search', (e) => { e.value = ''; });
  await page.select('#players-sort', 'Nickname');
  await page.select('#players-direction', 'Ascending');
  await page.waitForFunction((a, b) => {
    const rows = [...document.querySelectorAll('#players-rows tr[data-guid]')].map((r) => r.dataset.guid);
    // The operator is a known player too, since signing in registers the account.
    return rows.length >= 2 && rows[0] === a && rows[1] === b;
  }, {}, playerA, playerB);
  if (!page.url().includes('sort=Nickname')) throw new Error(`the list's address keeps no sort: ${page.url()}`);

  step = 'live log: opened before the kick';
  const log = await open(context, 'log');
  const zone = farZone();
  await log.emulateTimezone(zone);
  await log.goto(`${base}/log`, { waitUntil: 'domcontentloaded' });
  await waitText(log, '#log-state', 'Live.');

  step = 'players: kick';
  await page.bringToFront();
  await clickRowButton(page, row(playerA), 'Kick');
  await expectSafeFirstFocus(page, 'the kick dialog');
  await confirmDialog(page);
  await waitText(page, '#notices', 'Alpha was kicked.');
  await expectFocus(page, `${row(playerA)} button`, 'the kick');
  const kicked = await ask({ ask: 'disconnect-reason', subject: playerA });
  expectEqual(kicked.reason, 7, 'the kicked client\'s disconnect reason');
  await refreshUntil(page, '1 online');
  await waitText(page, `${row(playerA)} .badges`, 'offline');

  step = 'live log: the kick arrives live';
  await log.bringToFront();
  await waitText(log, '#log-lines', 'Player kicked');
  await log.waitForSelector('#log-lines .line.info');
  await shot(log, 'log-desktop');
  step = 'live log: times in the browser\'s time zone, as on every other page';
  const clocks = await log.evaluate(() => {
    const line = [...document.querySelectorAll('#log-lines .line')].find((l) => l.textContent.includes('Player kicked'));
    const now = new Date();
    return { shown: line.querySelector('.time').textContent, now: now.getHours() * 60 + now.getMinutes() };
  });
  const [hours, minutes] = clocks.shown.split(':').map(Number);
  const apart = Math.abs(hours * 60 + minutes - clocks.now) % 1440;
  if (Math.min(apart, 1440 - apart) > 2) {
    throw new Error(`the kick's line shows ${clocks.shown}, not the time in the browser's zone (${zone})`);
  }
  await waitText(log, '#log-zone', zone);
  step = 'live log: a class is named one way';
  const sources = await log.$$eval('#log-lines .source', (all) => all.map((e) => [e.textContent, e.title]));
  const full = sources.filter(([shown]) => shown.startsWith('Quorvin.'));
  if (full.length) throw new Error(`lines name their class by its full category: ${JSON.stringify(full[0])}`);
  if (!sources.some(([shown, title]) => shown === 'RelayServer: ' && title === 'Quorvin.Relay.Server.RelayServer')) {
    throw new Error('no line of the relay server\'s own class names it RelayServer');
  }
  step = 'live log: pause holds lines, clear empties';
  await log.click('#log-pause');
  await waitText(log, '#log-state', 'Paused');
  await log.click('#log-pause');
  await waitText(log, '#log-state', 'Live.');
  await log.click('#log-clear');
  await expectSafeFirstFocus(log, 'the clear dialog');
  await confirmDialog(log);
  await waitText(log, '#notices', 'The log history is cleared.');
  await expectFocus(log, '#log-clear', 'clearing the log');

  step = 'players: a ban whose end lies in the past is refused before it is sent';
  await page.bringToFront();
  let banRequests = 0;
  const countBans = (request) => {
    if (request.method() === 'POST' && request.url().endsWith('/ban')) banRequests += 1;
  };
  page.on('request', countBans);
  await clickRowButton(page, row(playerB), 'Ban');
  await page.waitForSelector('dialog[open]', { visible: true });
  await page.type('dialog[open] [name="reason"]', 'griefing in the e2e test');
  await waitText(page, 'dialog[open] #dlg-expires-hint', 'UTC');
  await waitText(page, 'dialog[open] #dlg-expires-hint', await page.evaluate(
    () => Intl.DateTimeFormat().resolvedOptions().timeZone));
  await page.$eval('dialog[open] [name="expires"]', (e) => { e.value = '2020-01-01T12:00'; });
  await page.click('dialog[open] button[type="submit"]');
  await waitText(page, 'dialog[open] #dlg-expires-error', 'The end of the ban lies in the past');
  await expectFocus(page, 'dialog[open] [name="expires"]', 'refusing the end of the ban');
  await shot(page, 'ban-end-in-the-past');
  step = 'players: ban with a reason and an end';
  // Tomorrow, as the field writes local time.
  await page.$eval('dialog[open] [name="expires"]', (e) => {
    const d = new Date(Date.now() + 24 * 3600 * 1000);
    const pad = (n) => String(n).padStart(2, '0');
    e.value = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
  });
  await page.click('dialog[open] button[type="submit"]');
  await page.waitForFunction(() => !document.querySelector('dialog[open]'));
  await waitText(page, '#notices', 'Bravo is banned until');
  await waitText(page, '#notices', ' UTC).');
  page.off('request', countBans);
  expectEqual(banRequests, 1, 'ban requests sent (the refused end sent none)');
  await expectFocus(page, `${row(playerB)} button[aria-label="Unban: Bravo"]`, 'the ban');
  const banned = await ask({ ask: 'disconnect-reason', subject: playerB });
  expectEqual(banned.reason, 8, 'the banned client\'s disconnect reason');
  await waitText(page, `${row(playerB)} .badges`, 'banned');
  await waitText(page, '#players-counts', '1 banned');
  step = 'players: Enter, Enter on the host\'s own Ban bans nobody';
  banRequests = 0;
  page.on('request', countBans);
  await clickRowButton(page, row(config.operator), 'Ban');
  await expectSafeFirstFocus(page, 'the ban dialog');
  for (let press = 0; press < 3; press += 1) await page.keyboard.press('Enter');
  if (!(await page.$('dialog[open] [name="reason"]'))) throw new Error('Enter in the ban dialog\'s field confirmed it');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('dialog[open]'));
  await expectFocus(page, `${row(config.operator)} button[aria-label="Ban: Operator"]`, 'closing the ban dialog');
  step = 'players: banning the account of an administrator asks once more';
  await page.keyboard.press('Enter');
  await page.waitForSelector('dialog[open] [name="expires"]', { visible: true });
  await page.click('dialog[open] button[type="submit"]');
  await waitText(page, 'dialog[open]', 'manages this server');
  await expectSafeFirstFocus(page, 'the second question');
  await shot(page, 'ban-an-administrator');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('dialog[open]'));
  await expectFocus(page, `${row(config.operator)} button[aria-label="Ban: Operator"]`, 'declining the second question');
  page.off('request', countBans);
  expectEqual(banRequests, 0, 'ban requests sent after declining the second question');
  await log.bringToFront();
  await waitText(log, '#log-lines', 'griefing in the e2e test');
  await page.bringToFront();
  step = 'players: whitelist and unwhitelist';
  await clickRowButton(page, row(playerA), 'Whitelist');
  await confirmDialog(page, { notes: 'regular' });
  await waitText(page, `${row(playerA)} .badges`, 'whitelisted');
  await expectFocus(page, `${row(playerA)} button[aria-label="Remove from whitelist: Alpha"]`, 'the whitelisting');
  // From the keyboard alone: the focused control is the next action's, and it asks first.
  await page.keyboard.press('Enter');
  await expectSafeFirstFocus(page, 'the removal from the whitelist');
  await confirmDialog(page);
  await waitText(page, '#notices', 'Alpha is no longer whitelisted.');
  await expectFocus(page, `${row(playerA)} button[aria-label="Whitelist: Alpha"]`, 'the removal from the whitelist');
  step = 'players: unban';
  await clickRowButton(page, row(playerB), 'Unban');
  await expectSafeFirstFocus(page, 'the unban dialog');
  await confirmDialog(page);
  await waitText(page, '#notices', 'Bravo is no longer banned.');
  await expectFocus(page, `${row(playerB)} button[aria-label="Ban: Bravo"]`, 'the unban');
  await waitText(page, '#players-counts', '0 banned');

  step = 'administrators: add a colleague';
  await clickNav(page, 'Administrators');
  await page.waitForSelector(`#admins-rows tr[data-subject="${config.operator}"]`);
  await page.type('#admin-add-guid', 'not-a-guid');
  await page.click('#admin-add');
  await waitText(page, 'form.inline-form', 'Enter the ID as 32 hexadecimal digits');
  await page.$eval('#admin-add-guid', (e) => { e.value = ''; });
  await page.type('#admin-add-guid', config.colleague);
  await page.click('#admin-add');
  const colleagueRow = `#admins-rows tr[data-subject="${config.colleague}"]`;
  await page.waitForSelector(`${colleagueRow} input[data-permission="users.manage"]:checked`);
  step = 'administrators: the superuser rules';
  const ownDisabled = await page.$$eval(`#admins-rows tr[data-subject="${config.operator}"] input[type=checkbox]`,
    (boxes) => boxes.every((b) => b.disabled && b.checked));
  if (!ownDisabled) throw new Error('the signed-in superuser could tick their own permissions');
  step = 'administrators: grant a permission';
  await page.click(`${colleagueRow} input[data-permission="players.manage"]`);
  await waitText(page, '#notices', 'Manage game players granted');
  await shot(page, 'admins-desktop');

  step = 'colleague: signs in and sees what the permissions allow';
  const other = await browser.createBrowserContext();
  const colleague = await open(other, 'colleague');
  await colleague.goto(`${base}/`, { waitUntil: 'networkidle0' });
  await colleague.waitForSelector('#sign-in');
  await signIn(colleague, config.colleague, 'Colleague');
  expectEqual(await navTitles(colleague), ['Overview', 'Players', 'Administrators'], 'the colleague\'s pages');
  await colleague.goto(`${base}/settings`, { waitUntil: 'networkidle0' });
  await waitText(colleague, '#notices', 'does not have the permission');
  step = 'colleague: a right taken away meanwhile leaves the panel at once';
  await clickNav(colleague, 'Players');
  await colleague.waitForSelector(row(playerA));
  await page.bringToFront();
  await page.click(`${colleagueRow} input[data-permission="players.manage"]`);
  await waitText(page, '#notices', 'Manage game players revoked');
  await colleague.bringToFront();
  await clickRowButton(colleague, row(playerA), 'Whitelist');
  await confirmDialog(colleague, { notes: 'refused' });
  await waitText(colleague, '#notices', 'Your permissions have changed');
  expectEqual(await navTitles(colleague), ['Overview', 'Administrators'], 'the colleague\'s pages after the revoke');
  expectEqual(new URL(colleague.url()).pathname, '/', 'where the colleague is after the revoke');
  step = 'colleague: a lost session returns to sign-in, told once, with what ended it';
  await colleague.deleteCookie({ name: 'quorvin_session', url: `${base}/` });
  await clickNav(colleague, 'Administrators');
  await waitText(colleague, '#signin-message', 'Your session has ended: this browser no longer holds it');
  await colleague.waitForSelector('#sign-in');
  const told = await colleague.evaluate(() => document.body.textContent.split('Your session has ended').length - 1);
  expectEqual(told, 1, 'times the lost session is told');
  step = 'colleague: a session the server cannot read is told as such';
  await signIn(colleague, config.colleague, 'Colleague');
  await colleague.setCookie({ name: 'quorvin_session', value: 'not-a-sealed-ticket', url: `${base}/`, httpOnly: true });
  await clickNav(colleague, 'Administrators');
  await waitText(colleague, '#signin-message', 'Your session has ended: the server can no longer read it');
  step = 'colleague: a sign-out in another tab is told as such';
  await signIn(colleague, config.colleague, 'Colleague');
  const otherTab = await open(other, 'colleague-second-tab');
  await otherTab.goto(`${base}/`, { waitUntil: 'networkidle0' });
  await waitText(otherTab, '#who-name', 'Colleague');
  await otherTab.click('#sign-out');
  await waitText(otherTab, '#signin-message', 'You are signed out.');
  await otherTab.close();
  await colleague.bringToFront();
  // Told at once, before any click of its own.
  await waitText(colleague, '#signin-message', 'Your session has ended: you signed out in another tab of this browser.');

  step = 'players: the administrator flag means the right to manage administrators';
  await page.bringToFront();
  await clickNav(page, 'Administrators');
  await page.waitForSelector(`${colleagueRow} input[data-permission="users.manage"]:checked`);
  await page.click(`${colleagueRow} input[data-permission="users.manage"]`);
  await waitText(page, '#notices', 'Colleague: Manage administrators revoked.');
  await clickNav(page, 'Players');
  const buttonsOf = (selector) => page.$$eval(`${selector} button`, (bs) => bs.map((b) => b.textContent));
  await waitText(page, `${row(config.operator)} .badges`, 'manages administrators');
  if ((await buttonsOf(row(config.operator))).includes('Allow managing administrators')) {
    throw new Error('the superuser is offered the right to manage administrators');
  }
  await page.waitForSelector(row(config.colleague));
  const colleagueBadges = await text(page, `${row(config.colleague)} .badges`);
  if (colleagueBadges.includes('administrator')) {
    throw new Error(`the colleague, who may not manage administrators, shows "${colleagueBadges}"`);
  }
  const offered = await buttonsOf(row(config.colleague));
  if (offered.includes('Make administrator') || !offered.includes('Allow managing administrators')) {
    throw new Error(`the colleague, already an administrator, is offered ${JSON.stringify(offered)}`);
  }
  await shot(page, 'players-admin-flag');
  step = 'players: granting the right to manage administrators asks first';
  let grants = 0;
  const countGrants = (request) => {
    if (request.method() === 'POST' && /\/api\/users\/[^/]+\/admin$/.test(request.url())) grants += 1;
  };
  page.on('request', countGrants);
  const colleagueGrant = `${row(config.colleague)} button[aria-label="Allow managing administrators: Colleague"]`;
  await clickRowButton(page, row(config.colleague), 'Allow managing administrators');
  await expectSafeFirstFocus(page, 'the grant dialog');
  await waitText(page, 'dialog[open]', 'Allow Colleague to manage administrators?');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('dialog[open]'));
  expectEqual(grants, 0, 'grants sent after Enter on the grant dialog');
  await expectFocus(page, colleagueGrant, 'declining the grant');
  await clickRowButton(page, row(config.colleague), 'Allow managing administrators');
  await confirmDialog(page);
  await waitText(page, '#notices', 'Colleague may now manage administrators');
  expectEqual(grants, 1, 'grants sent once confirmed');
  await waitText(page, `${row(config.colleague)} .badges`, 'manages administrators');
  expectEqual((await buttonsOf(row(config.colleague))).includes('Allow managing administrators'), false,
    'the offer after it was taken');
  step = 'players: after a grant the focus stays on the row, not on Kick';
  await ask({ ask: 'play', subject: playerA, name: 'Alpha' });
  await refreshUntil(page, '1 online');
  await waitText(page, `${row(playerA)} .badges`, 'online');
  await clickRowButton(page, row(playerA), 'Allow managing administrators');
  await confirmDialog(page);
  await waitText(page, '#notices', 'Alpha may now manage administrators');
  await waitText(page, `${row(playerA)} .badges`, 'manages administrators');
  await expectFocus(page, `${row(playerA)} button[aria-label="Whitelist: Alpha"]`, 'the grant to an online player');
  page.off('request', countGrants);

  step = 'players: Next onto the last page keeps the focus on the pager';
  await page.goto(`${base}/players?limit=1&sort=Nickname&direction=Ascending`, { waitUntil: 'networkidle0' });
  await page.waitForSelector('#players-rows tr[data-guid]');
  await page.focus('#players-next');
  for (let turn = 0; turn < 10 && !(await page.$eval('#players-next', (e) => e.disabled)); turn += 1) {
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.querySelector('#players-rows[aria-busy]'));
  }
  await expectFocus(page, '#players-prev', 'Next onto the last page');

  step = 'settings: change, from the keyboard';
  await clickNav(page, 'Settings');
  await page.waitForSelector('#setting-whitelist:not([disabled])');
  if (await page.$eval('#setting-whitelist', (e) => e.checked)) throw new Error('the whitelist starts enforced');
  const hint = await text(page, '#setting-whitelist-hint');
  for (const promise of ['players who are not on the whitelist cannot connect', 'they stay until they leave']) {
    if (!hint.includes(promise)) throw new Error(`the whitelist hint does not say "${promise}": "${hint}"`);
  }
  await page.focus('#setting-whitelist');
  await page.keyboard.press('Space');
  await page.keyboard.press('Tab');
  await expectFocus(page, '#settings-save', 'tabbing from the whitelist box');
  await page.keyboard.press('Enter');
  await waitText(page, '#notices', 'Saved: the whitelist is enforced.');
  await expectFocus(page, '#settings-save', 'the save');
  await page.reload({ waitUntil: 'networkidle0' });
  await page.waitForSelector('#setting-whitelist:checked:not([disabled])');
  const refused = await ask({ ask: 'connect-status', subject: config.players[2], name: 'Charlie' });
  expectEqual(refused.status, 403, 'the connect step of a player not on the enforced whitelist');
  await shot(page, 'settings-desktop');

  step = 'phone width';
  for (const [where, name] of [['/', 'overview'], ['/players', 'players'], ['/administrators', 'admins'], ['/log', 'log']]) {
    await page.setViewport(phone);
    await page.goto(`${base}${where}`, { waitUntil: 'domcontentloaded' });
    await page.waitForSelector('#who-name');
    if (name === 'players') await page.waitForSelector(row(playerA));
    if (name === 'admins') await page.waitForSelector(colleagueRow);
    if (name === 'log') await waitText(page, '#log-state', 'Live.');
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    if (wide > phone.width + 1) throw new Error(`${where} is ${wide} px wide at phone width`);
    if (name === 'players') {
      const first = await page.$eval('#players-rows tr[data-guid]', (r) => r.getBoundingClientRect().bottom);
      if (first > phone.height) {
        throw new Error(`the first player's row ends at ${Math.round(first)} px, below the fold of ${phone.height} px`);
      }
    }
    await shot(page, `${name}-phone`);
    if (name === 'players') {
      await page.click('#players-filters-toggle');
      await page.waitForSelector('#players-sort', { visible: true });
      await shot(page, 'players-phone-filters');
    }
  }
  await page.setViewport(desktop);

  step = 'administrators: the superuser role and removal, from the keyboard';
  await page.goto(`${base}/administrators`, { waitUntil: 'networkidle0' });
  await clickRowButton(page, colleagueRow, 'Make superuser');
  await confirmDialog(page);
  await waitText(page, '#notices', 'Colleague is now a superuser.');
  await expectFocus(page, `${colleagueRow} button[aria-label="Remove superuser role: Colleague"]`, 'making a superuser');
  await page.keyboard.press('Enter');
  await confirmDialog(page);
  await waitText(page, '#notices', 'Colleague is no longer a superuser. They keep: Manage administrators.');
  await expectFocus(page, `${colleagueRow} button[aria-label="Make superuser: Colleague"]`, 'taking the role back');
  step = 'colleague: removed while signed in, told so';
  await colleague.bringToFront();
  await signIn(colleague, config.colleague, 'Colleague');
  await page.bringToFront();
  await clickRowButton(page, colleagueRow, 'Remove');
  await expectSafeFirstFocus(page, 'the removal dialog');
  await confirmDialog(page);
  await waitText(page, '#notices', 'Colleague is no longer an administrator.');
  await expectFocus(page, '#notices .notice', 'the removal');
  await colleague.bringToFront();
  await clickNav(colleague, 'Administrators');
  await waitText(colleague, '#signin-message', 'an administrator removed your administrator account');
  await page.bringToFront();

  step = 'sign out';
  await page.goto(`${base}/`, { waitUntil: 'networkidle0' });
  await page.click('#sign-out');
  await waitText(page, '#signin-message', 'You are signed out.');
  await page.goto(`${base}/`, { waitUntil: 'networkidle0' });
  await page.waitForSelector('#sign-in');
  await shot(page, 'signin-desktop');
}

// Enter pressed again and again out of habit, from a control that grants or
// lifts a right or a ban, or right after such an action was answered: the
// server ends where the deliberate keys left it. Each dialog opens on a
// control that does not confirm it, and after an action the focus lands on a
// control that asks before it undoes anything.
async function repeatedKeys(browser) {
  const page = await open(browser.defaultBrowserContext(), 'operator');
  const [playerA, playerB] = config.players;
  const colleagueRow = await operatorWithPlayersAndColleague(page);

  const banned = async (guid) => (await playerOnServer(page, guid)).isBanned;
  const whitelisted = async (guid) => (await playerOnServer(page, guid)).isWhitelisted;
  const superuser = async () => (await fetchJson(page, `/api/users/${config.colleague}`)).isSuperuser;
  const button = (rowSelector, action) => `${rowSelector} button[data-action="${action}"]`;
  // `deliberately`: the dialog is confirmed with Enter on its confirm button
  // first, and `then` names the control the answer leaves the focus on; the
  // repeated Enters come once the answer is shown.
  const cases = [
    { what: 'a ban confirmed with Enter, then Enter twice', where: '/players', opener: button(row(playerB), 'ban'),
      deliberately: 'Bravo is banned.', then: button(row(playerB), 'unban'), state: () => banned(playerB), ends: true },
    { what: 'Enter twice on Unban', where: '/players', opener: button(row(playerB), 'unban'),
      state: () => banned(playerB), ends: true },
    { what: 'Enter twice on Whitelist', where: '/players', opener: button(row(playerA), 'whitelist'),
      state: () => whitelisted(playerA), ends: false },
    { what: 'a whitelisting confirmed with Enter, then Enter twice', where: '/players',
      opener: button(row(playerA), 'whitelist'), deliberately: 'Alpha is whitelisted.',
      then: button(row(playerA), 'unwhitelist'), state: () => whitelisted(playerA), ends: true },
    { what: 'Enter twice on Make superuser', where: '/administrators', opener: button(colleagueRow, 'superuser'),
      state: superuser, ends: false },
    { what: 'the superuser role given with Enter, then Enter twice', where: '/administrators',
      opener: button(colleagueRow, 'superuser'), deliberately: `${config.colleague} is now a superuser.`,
      then: button(colleagueRow, 'superuser'), state: superuser, ends: true },
  ];
  let writes = 0;
  page.on('request', (request) => {
    if (request.method() !== 'GET' && new URL(request.url()).pathname.startsWith('/api/')) writes += 1;
  });
  for (const c of cases) {
    step = c.what;
    await page.goto(`${config.base}${c.where}`, { waitUntil: 'networkidle0' });
    await page.waitForSelector(c.opener);
    writes = 0;
    await page.focus(c.opener);
    await page.keyboard.press('Enter');
    try {
      await page.waitForSelector('dialog[open]', { visible: true });
    } catch {
      throw new Error(`Enter on ${c.opener} did not ask first`);
    }
    let repeats = 1;
    if (c.deliberately) {
      await page.focus('dialog[open] button[type="submit"]');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => !document.querySelector('dialog[open]'));
      await waitText(page, '#notices', c.deliberately);
      await expectFocus(page, c.then, `${c.what}: the answer`);
      repeats = 2;
    }
    for (let press = 0; press < repeats; press += 1) await page.keyboard.press('Enter');
    // A dialog that opens on a field stays open through Enter: closed here.
    if (await page.$('dialog[open]')) await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('dialog[open]'));
    await page.waitForNetworkIdle({ idleTime: 250 });
    expectEqual(writes, c.deliberately ? 1 : 0, `${c.what}: writes sent`);
    expectEqual(await c.state(), c.ends, `${c.what}: the server's state`);
  }
  await shot(page, 'repeated-keys');
}

// Writes while the server's disk fails under them, with the fault library
// the test preloads into the server. A write whose sync fails is in force
// (answered "Server.NotDurable"): the page shows it done from the server's
// state and says it is not confirmed. A write the disk refuses changes
// nothing, and the page stays as it was. A reload shows what the server holds.
async function failingDisk(browser) {
  const page = await open(browser.defaultBrowserContext(), 'operator');
  const [playerA, playerB] = config.players;
  const colleagueRow = await operatorWithPlayersAndColleague(page);
  const box = (permission) => `${colleagueRow} input[data-permission="${permission}"]`;
  const unconfirmed = 'the server’s disk did not confirm it was saved';

  // `told`: where the page answers and what it says; `holds`: what the page
  // shows, at once and after a reload; `focus`: where the keyboard stays.
  const inForce = [
    { what: 'a permission ticked', where: '/administrators',
      act: () => page.click(box('players.manage')),
      told: `${config.colleague}: Manage game players granted.`, holds: `${box('players.manage')}:checked`,
      focus: box('players.manage') },
    { what: 'the whitelist enforced', where: '/settings',
      act: async () => {
        await page.waitForSelector('#setting-whitelist:not([disabled])');
        await page.click('#setting-whitelist');
        await page.click('#settings-save');
      },
      told: 'Saved: the whitelist is enforced.', holds: '#setting-whitelist:checked:not([disabled])',
      focus: '#settings-save' },
    { what: 'an administrator added', where: '/administrators',
      act: async () => {
        await page.type('#admin-add-guid', playerA);
        await page.click('#admin-add');
      },
      told: `Alpha (${playerA}) is now an administrator`, holds: `#admins-rows tr[data-subject="${playerA}"]` },
    { what: 'a ban', where: '/players',
      act: async () => {
        await clickRowButton(page, row(playerB), 'Ban');
        await confirmDialog(page, { reason: 'while the disk fails' });
      },
      told: 'Bravo is banned.', holds: `${row(playerB)} button[data-action="unban"]`,
      focus: `${row(playerB)} button[data-action="unban"]` },
  ];
  await ask({ ask: 'fail-syncs', error: 'EIO' });
  diskFailing = true;
  for (const c of inForce) {
    step = `the disk does not confirm ${c.what}`;
    await page.goto(`${config.base}${c.where}`, { waitUntil: 'networkidle0' });
    await c.act();
    await waitText(page, '#notices .notice.warning', c.told);
    await waitText(page, '#notices .notice.warning', unconfirmed);
    await page.waitForSelector(c.holds);
    if (c.focus) await expectFocus(page, c.focus, c.what);
    expectEqual(await page.$eval('main', (m) => m.textContent.includes('not changed')), false,
      `${c.what}: the page says it was not changed`);
    await shot(page, `not-confirmed-${c.where.slice(1)}`);
    await page.reload({ waitUntil: 'networkidle0' });
    await page.waitForSelector(c.holds);
  }
  step = 'the disk does not confirm a sign-in';
  const colleague = await open(await browser.createBrowserContext(), 'colleague');
  await colleague.goto(`${config.base}/`, { waitUntil: 'networkidle0' });
  await colleague.waitForSelector('#sign-in');
  await signIn(colleague, config.colleague, 'Colleague');
  await waitText(colleague, '#notices .notice.warning', 'You are signed in, but the server’s disk did not confirm');
  await colleague.close();
  await page.bringToFront();

  const refused = [
    { what: 'a permission ticked', where: '/administrators', act: () => page.click(box('dashboard.access')),
      told: ['#notices .notice.error', 'Nothing was saved: the server’s disk is full.'],
      holds: `${box('dashboard.access')}:not(:checked)` },
    { what: 'an unban', where: '/players',
      act: async () => {
        await clickRowButton(page, row(playerB), 'Unban');
        await confirmDialog(page);
      },
      told: ['#notices .notice.error', 'Nothing was saved: the server’s disk is full.'],
      holds: `${row(playerB)} button[data-action="unban"]` },
    { what: 'the whitelist no longer enforced', where: '/settings',
      act: async () => {
        await page.waitForSelector('#setting-whitelist:checked:not([disabled])');
        await page.click('#setting-whitelist');
        await page.click('#settings-save');
      },
      told: ['#settings-error', 'The setting was not changed: Nothing was saved'],
      holds: '#setting-whitelist:not(:checked)', reloaded: '#setting-whitelist:checked:not([disabled])' },
  ];
  await ask({ ask: 'fail-writes', error: 'ENOSPC' });
  for (const c of refused) {
    step = `the disk refuses ${c.what}`;
    await page.goto(`${config.base}${c.where}`, { waitUntil: 'networkidle0' });
    await c.act();
    await waitText(page, c.told[0], c.told[1]);
    await page.waitForSelector(c.holds);
    await page.reload({ waitUntil: 'networkidle0' });
    await page.waitForSelector(c.reloaded || c.holds);
  }

  step = 'once the disk is mended, a write is done and confirmed';
  await ask({ ask: 'mend-disk' });
  diskFailing = false;
  await page.goto(`${config.base}/administrators`, { waitUntil: 'networkidle0' });
  await page.click(box('dashboard.access'));
  await waitText(page, '#notices .notice.ok', 'Colleague: Status dashboard granted.');
  await page.reload({ waitUntil: 'networkidle0' });
  await page.waitForSelector(`${box('dashboard.access')}:checked`);
}

// Wrong PINs until the server's rate limit answers, each shown in words.
async function pinLimit(browser) {
  const page = await open(browser.defaultBrowserContext(), 'setup');
  step = 'the setup page';
  await page.goto(`${config.base}/`, { waitUntil: 'networkidle0' });
  await page.waitForSelector('#setup-pin');
  const wrong = config.pin === '000000' ? '111111' : '000000';
  let wrongAnswers = 0;
  for (let attempt = 0; attempt < 30; attempt += 1) {
    step = `wrong PIN ${attempt + 1}`;
    await page.$eval('#pin-errors', (e) => { e.textContent = ''; });
    await page.$eval('#setup-pin', (e) => { e.value = ''; });
    await page.type('#setup-pin', wrong);
    await page.click('#verify-pin');
    await page.waitForFunction(() => document.querySelector('#pin-errors').textContent !== '');
    const shown = await text(page, '#pin-errors');
    if (shown.includes('Too many attempts. Try again in')) {
      if (wrongAnswers === 0) throw new Error('rate limited before any wrong-PIN answer');
      await shot(page, 'setup-rate-limited');
      return;
    }
    if (!shown.includes('That PIN is wrong')) throw new Error(`unexpected answer: ${shown}`);
    wrongAnswers += 1;
  }
  throw new Error('the rate limit never answered');
}

// First run with the authority unreachable: "Sign in" comes back to the
// panel with the reason in words, never to the browser's own error page.
async function authorityDown(browser) {
  const page = await open(browser.defaultBrowserContext(), 'setup');
  step = 'the setup page says the provider cannot be reached as it opens';
  await page.goto(`${config.base}/`, { waitUntil: 'networkidle0' });
  await waitText(page, '#signin-provider', 'The sign-in provider cannot be reached');
  await page.type('#setup-pin', config.pin);
  await page.click('#verify-pin');
  await waitText(page, '#pin-accepted', 'PIN accepted');
  step = 'the sign-in step says it before Sign in is clicked';
  await waitText(page, '#signin-provider', 'The sign-in provider cannot be reached');
  await waitText(page, '#signin-provider', '(Auth.ProviderUnavailable)');
  step = 'sign in with the authority down';
  await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click('#sign-in')]);
  expectEqual(new URL(page.url()).origin, config.base, 'where the sign-in ended');
  await waitText(page, '#pin-errors', 'The sign-in provider cannot be reached');
  await waitText(page, '#pin-errors', '(Auth.ProviderUnavailable)');
  await shot(page, 'setup-authority-down');
}

// The authority stops while the server runs: "Sign in" comes back to the
// panel with the reason in words, and works again once the authority is back.
async function authorityStops(browser) {
  const page = await open(browser.defaultBrowserContext(), 'operator');
  await firstRun(page);
  step = 'sign-out with the authority up';
  await page.click('#sign-out');
  await waitText(page, '#signin-message', 'You are signed out.');
  step = 'the sign-in page, open with the provider up, says when it can no longer be reached';
  await ask({ ask: 'stop-authority' });
  await waitText(page, '#signin-provider', 'The sign-in provider cannot be reached');
  step = 'the sign-in page says the provider cannot be reached as it opens';
  await page.goto(`${config.base}/`, { waitUntil: 'networkidle0' });
  await waitText(page, '#signin-provider', 'The sign-in provider cannot be reached');
  await waitText(page, '#signin-provider', '(Auth.ProviderUnavailable)');
  step = 'sign in after the authority stopped';
  await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click('#sign-in')]);
  expectEqual(new URL(page.url()).origin, config.base, 'where the sign-in ended');
  await waitText(page, '#signin-message', 'The sign-in provider cannot be reached');
  await waitText(page, '#signin-message', '(Auth.ProviderUnavailable)');
  const sayings = await page.evaluate(() => document.body.textContent.split('cannot be reached').length - 1);
  expectEqual(sayings, 1, 'times the page says the provider cannot be reached');
  await shot(page, 'signin-authority-stopped');
  step = 'the sign-in page says when the provider is back';
  await ask({ ask: 'resume-authority' });
  await waitText(page, '#signin-message', 'The sign-in provider can be reached again');
  step = 'sign in once the authority is back';
  await signIn(page, config.operator, 'Operator');
}

async function main() {
  const browser = await puppeteer.launch({
    executablePath: config.chromium,
    headless: true,
    // Root in CI needs --no-sandbox; the test authority's certificate is made for the run.
    args: ['--no-sandbox', '--headless=new', '--ignore-certificate-errors', '--disable-dev-shm-usage',
      '--disable-gpu', '--no-first-run', '--no-default-browser-check',
      // The log page keeps streaming while another page is in front.
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
      '--disable-backgrounding-occluded-windows'],
  });
  try {
    if (config.mode === 'road') await road(browser);
    else if (config.mode === 'pin-limit') await pinLimit(browser);
    else if (config.mode === 'authority-down') await authorityDown(browser);
    else if (config.mode === 'authority-stops') await authorityStops(browser);
    else if (config.mode === 'repeated-keys') await repeatedKeys(browser);
    else if (config.mode === 'failing-disk') await failingDisk(browser);
    else throw new Error(`unknown mode ${config.mode}`);
    if (problems.length) throw new Error(`the pages reported problems: ${problems.join('; ')}`);
    process.stdout.write(`${JSON.stringify({ done: true })}\n`);
  } catch (error) {
    for (const [i, { name, page }] of pages.entries()) {
      try {
        // A page in the background may never paint a frame to take.
        await page.bringToFront();
        await shot(page, `failure-${i}-${name}`);
      } catch {
        // A closed page has nothing to show.
      }
    }
    process.stdout.write(`${JSON.stringify({ failed: String(error && error.stack ? error.stack : error), step, problems })}\n`);
  } finally {
    await browser.close();
    input.close();
  }
}

main().catch((error) => {
  process.stdout.write(`${JSON.stringify({ failed: String(error), step })}\n`);
  process.exit(1);
});
