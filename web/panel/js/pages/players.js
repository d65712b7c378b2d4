// Game players: the paged list with its filters, and the actions on a player.

import { del, get, post } from '../api.js';
import { describe } from '../errors.js';
import { can, Permission } from '../session.js';
import { clear, dialog, formatTime, h, localInputTime, refocusRow, showApplied, write, zoneText } from '../ui.js';

const sorts = [
  ['LastJoinedAt', 'Last joined'],
  ['FirstSeenAt', 'First seen'],
  ['JoinCount', 'Number of joins'],
  ['Nickname', 'Nickname'],
];
const scopes = [['', 'All players'], ['whitelist', 'Whitelisted'], ['banned', 'Banned']];
const activity = [['', 'Any time'], ['1', 'Last 24 hours'], ['7', 'Last 7 days'], ['30', 'Last 30 days'],
  ['90', 'Last 90 days']];
const pageSizes = ['25', '50', '100', '200'];
// The action whose button replaces another's once it is done.
const counterpart = { ban: 'unban', unban: 'ban', whitelist: 'unwhitelist', unwhitelist: 'whitelist' };

function select(id, label, options, value) {
  const element = h('select', { id, name: id },
    options.map(([v, text]) => h('option', { value: v, selected: v === value }, text)));
  return { element, row: h('div', { class: 'field' }, h('label', { for: id }, label), element) };
}

function readQuery() {
  const q = new URLSearchParams(location.search);
  return {
    search: q.get('search') || '',
    scope: q.get('scope') || '',
    onlineOnly: q.get('onlineOnly') === 'true',
    activeWithinDays: q.get('activeWithinDays') || '',
    sort: q.get('sort') || 'LastJoinedAt',
    direction: q.get('direction') || 'Descending',
    limit: q.get('limit') || '50',
    offset: Math.max(0, Number.parseInt(q.get('offset') || '0', 10) || 0),
  };
}

function apiQuery(state) {
  const q = new URLSearchParams();
  q.set('offset', String(state.offset));
  q.set('limit', state.limit);
  if (state.search.trim()) q.set('search', state.search.trim());
  if (state.scope) q.set('scope', state.scope);
  if (state.onlineOnly) q.set('onlineOnly', 'true');
  if (state.activeWithinDays) q.set('activeWithinDays', state.activeWithinDays);
  q.set('sort', state.sort);
  q.set('direction', state.direction);
  return q;
}

// The list's administrator flag: the account is a superuser or holds
// "users.manage" (an administrator with other permissions only is not
// flagged), and such a player joins even past an enforced whitelist.
const adminMeaning = 'A superuser, or an administrator holding “Manage administrators”. '
  + 'Joins even when the whitelist is enforced.';

// A ban that has already ended is stored, but it bans nobody: the player
// would be told "banned" and rejoin at once.
function banEndRefusal(text) {
  if (!text) return null;
  const end = new Date(text);
  if (Number.isNaN(end.getTime())) return { field: 'expires', message: 'The end of the ban is not a valid time.' };
  if (end.getTime() <= Date.now()) {
    return { field: 'expires', message: 'The end of the ban lies in the past, so it would ban nobody. Choose a later '
      + 'time, or leave it empty for a ban that never ends.' };
  }
  return null;
}

// "2026-12-17 06:30 UTC": the form the server's log line gives to the minute.
function utcText(date) {
  return `${date.toISOString().slice(0, 16).replace('T', ' ')} UTC`;
}

function playerName(player) {
  return player.nickname || player.userGuid;
}

export function renderPlayers(area) {
  const state = readQuery();
  let stopped = false;
  let searchTimer = null;
  // Only the newest listing is shown when filters change faster than answers come.
  let loads = 0;

  const search = h('input', { id: 'players-search', type: 'search', value: state.search, maxlength: 200,
    placeholder: 'Nickname or player ID' });
  const scope = select('players-scope', 'Show', scopes, state.scope);
  const active = select('players-active', 'Active within', activity, state.activeWithinDays);
  const sort = select('players-sort', 'Sort by', sorts, state.sort);
  const direction = select('players-direction', 'Order', [['Descending', 'Descending'], ['Ascending', 'Ascending']],
    state.direction);
  const size = select('players-limit', 'Per page', pageSizes.map((s) => [s, s]), state.limit);
  const online = h('input', { id: 'players-online', type: 'checkbox', checked: state.onlineOnly });
  // On a phone the list's filters fold away behind one button, so that the
  // first player is on screen without scrolling; on a wider screen they
  // always show and the button does not.
  const moreToggle = h('button', { type: 'button', class: 'secondary filters-toggle', id: 'players-filters-toggle',
    'aria-expanded': 'false', 'aria-controls': 'players-more-filters' });
  const more = h('div', { class: 'more-filters', id: 'players-more-filters' },
    scope.row, active.row, sort.row, direction.row, size.row,
    h('div', { class: 'field check' }, online, h('label', { for: 'players-online' }, 'Online only')));
  const filters = h('form', { class: 'filters', role: 'search', 'aria-label': 'Filter players' },
    h('div', { class: 'field grow' }, h('label', { for: 'players-search' }, 'Search'), search),
    moreToggle, more);
  function showToggle() {
    const changed = [state.scope, state.activeWithinDays, state.onlineOnly,
      state.sort !== 'LastJoinedAt', state.direction !== 'Descending', state.limit !== '50'].filter(Boolean).length;
    moreToggle.textContent = changed ? `Filters and order (${changed} changed)` : 'Filters and order';
  }
  moreToggle.addEventListener('click', () => {
    const open = moreToggle.getAttribute('aria-expanded') !== 'true';
    moreToggle.setAttribute('aria-expanded', String(open));
    filters.classList.toggle('expanded', open);
  });
  showToggle();

  const counts = h('p', { class: 'counts', id: 'players-counts', 'aria-live': 'polite' });
  const problem = h('div', { id: 'players-error' });
  const body = h('tbody', { id: 'players-rows' });
  const table = h('table', { class: 'list players' },
    h('caption', { class: 'visually-hidden' }, 'Game players'),
    h('thead', {}, h('tr', {}, ['Player', 'Status', 'First seen', 'Last joined', 'Joins', 'Actions']
      .map((t) => h('th', { scope: 'col' }, t)))), body);
  const prev = h('button', { type: 'button', class: 'secondary', id: 'players-prev' }, '← Previous');
  const next = h('button', { type: 'button', class: 'secondary', id: 'players-next' }, 'Next →');
  const range = h('span', { id: 'players-range' });
  const refresh = h('button', { type: 'button', class: 'secondary', id: 'players-refresh' }, 'Refresh');

  area.append(h('h1', {}, 'Game players'), filters, h('div', { class: 'bar' }, counts, refresh), problem,
    h('div', { class: 'table-wrap' }, table), h('nav', { class: 'pager', 'aria-label': 'Pages of players' }, prev, range, next));

  function readForm() {
    state.search = search.value;
    state.scope = scope.element.value;
    state.activeWithinDays = active.element.value;
    state.sort = sort.element.value;
    state.direction = direction.element.value;
    state.limit = size.element.value;
    state.onlineOnly = online.checked;
    showToggle();
  }

  async function load() {
    const query = apiQuery(state);
    const mine = ++loads;
    history.replaceState(null, '', `/players?${query}`);
    clear(problem);
    body.setAttribute('aria-busy', 'true');
    let page;
    try {
      page = await get(`/api/admin/game-players?${query}`);
    } catch (error) {
      if (stopped || mine !== loads) return;
      body.removeAttribute('aria-busy');
      problem.append(h('p', { class: 'form-error', role: 'alert' }, `The players could not be listed: ${describe(error)}`));
      return;
    }
    if (stopped || mine !== loads) return;
    body.removeAttribute('aria-busy');
    counts.textContent = `${page.totalCount} players known · ${page.onlineCount} online · `
      + `${page.whitelistedCount} whitelisted · ${page.bannedCount} banned`;
    clear(body);
    if (page.items.length === 0) {
      body.append(h('tr', {}, h('td', { colspan: 6, class: 'empty' }, 'No players match.')));
    }
    for (const player of page.items) body.append(row(player));
    const limit = Number.parseInt(state.limit, 10);
    range.textContent = page.items.length ? `${state.offset + 1}–${state.offset + page.items.length}` : '';
    prev.disabled = state.offset === 0;
    next.disabled = page.items.length < limit;
  }

  // `done` names the action and the player. An applied write, confirmed by
  // the disk or not, is shown from the list read again; a refused one leaves
  // the list as it was.
  async function run(button, action, done) {
    const guid = button.closest('tr').dataset.guid;
    const kind = button.dataset.action;
    const outcome = await write(button, action, async (applied) => {
      // The message comes with the list that shows its effect.
      await load();
      showApplied(applied, done);
      const again = [...body.querySelectorAll('tr[data-guid]')].find((r) => r.dataset.guid === guid);
      refocusRow(again, [kind, counterpart[kind]]);
    });
    if (!outcome && button.isConnected) button.focus();
  }

  function row(player) {
    const name = playerName(player);
    const guid = player.userGuid;
    const path = `/api/admin/game-players/${encodeURIComponent(guid)}`;
    const badges = h('td', { 'data-label': 'Status', class: 'badges' },
      player.isOnline ? h('span', { class: 'badge online' }, 'online') : h('span', { class: 'badge' }, 'offline'),
      player.isBanned ? h('span', { class: 'badge banned' }, 'banned') : null,
      player.isWhitelisted ? h('span', { class: 'badge whitelisted' }, 'whitelisted') : null,
      player.isAdmin ? h('span', { class: 'badge admin', title: adminMeaning }, 'manages administrators') : null);
    const actions = h('div', { class: 'actions-cell' });
    const button = (text, className, kind, handler) => {
      const b = h('button', { type: 'button', class: className, 'aria-label': `${text}: ${name}`,
        dataset: { action: kind } }, text);
      b.addEventListener('click', () => handler(b));
      actions.append(b);
    };
    if (player.isOnline) {
      button('Kick', 'danger', 'kick', async (b) => {
        const yes = await dialog({ title: `Kick ${name}?`, text: 'The player is disconnected now and may join again.',
          confirm: 'Kick', danger: true });
        if (yes) await run(b, () => post(`${path}/kick`), `${name} was kicked.`);
      });
    }
    if (player.isBanned) {
      // Asks first, as everything on the row does: after a ban the focus is
      // here, and Enter pressed once more must not lift it.
      button('Unban', 'secondary', 'unban', async (b) => {
        const yes = await dialog({ title: `Unban ${name}?`, careful: true, confirm: 'Unban',
          text: 'The player can join again at once.' });
        if (yes) await run(b, () => del(`${path}/ban`), `${name} is no longer banned.`);
      });
    } else {
      button('Ban', 'danger', 'ban', async (b) => {
        const values = await dialog({ title: `Ban ${name}`, confirm: 'Ban', danger: true,
          text: 'A banned player is disconnected and cannot join until unbanned or the ban ends.',
          fields: [{ name: 'reason', label: 'Reason (optional)', maxlength: 500 },
            { name: 'expires', label: 'Ban ends (optional)', type: 'datetime-local',
              hint: `In your time zone (${zoneText()}); the server’s log writes UTC. Empty: the ban never ends.`,
              min: localInputTime(new Date()) }],
          validate: (v) => banEndRefusal(v.expires) });
        if (!values) return;
        if (player.isAdmin) {
          // The account of someone who runs this server, often the host's own player.
          const sure = await dialog({ title: `${name} manages this server`, confirm: 'Ban anyway', danger: true,
            text: 'This player is the account of an administrator of this server (a superuser, or one who manages '
              + 'administrators). The ban keeps their game out; their access to this panel stays. Ban them anyway?' });
          if (!sure) {
            if (b.isConnected) b.focus();
            return;
          }
        }
        const request = { reason: values.reason.trim() || null };
        let until = '';
        if (values.expires) {
          const end = new Date(values.expires);
          request.expiresAt = end.toISOString();
          until = ` until ${end.toLocaleString()} (${utcText(end)})`;
        }
        await run(b, () => post(`${path}/ban`, request), `${name} is banned${until}.`);
      });
    }
    if (player.isWhitelisted) {
      button('Remove from whitelist', 'secondary', 'unwhitelist', async (b) => {
        const yes = await dialog({ title: `Remove ${name} from the whitelist?`, careful: true,
          confirm: 'Remove from whitelist',
          text: 'While the whitelist is enforced, the player can no longer join; one online now stays until leaving.' });
        if (yes) await run(b, () => del(`${path}/whitelist`), `${name} is no longer whitelisted.`);
      });
    } else {
      button('Whitelist', 'secondary', 'whitelist', async (b) => {
        const values = await dialog({ title: `Whitelist ${name}`, confirm: 'Whitelist', careful: true,
          fields: [{ name: 'notes', label: 'Notes (optional)', maxlength: 500 }] });
        if (values) {
          await run(b, () => post(`${path}/whitelist`, { notes: values.notes.trim() || null }),
            `${name} is whitelisted.`);
        }
      });
    }
    if (!player.isAdmin && can(Permission.UsersManage)) {
      // Also for an administrator who holds other permissions only: the flag
      // is the right to manage administrators, which this grants.
      button('Allow managing administrators', 'secondary', 'admin', async (b) => {
        const yes = await dialog({ title: `Allow ${name} to manage administrators?`, careful: true,
          confirm: 'Allow managing administrators',
          text: 'They become an administrator of this server: they can sign in to this panel, add and remove '
            + 'administrators and give them permissions, and their game joins even when the whitelist is enforced.' });
        if (yes) {
          await run(b, () => post(`/api/users/${encodeURIComponent(guid)}/admin`),
            `${name} may now manage administrators; set the other permissions on the Administrators page.`);
        }
      });
    }
    return h('tr', { dataset: { guid } },
      h('td', { 'data-label': 'Player' }, h('div', { class: 'name' }, name),
        h('div', { class: 'mono small' }, guid)),
      badges,
      h('td', { 'data-label': 'First seen' }, formatTime(player.firstSeenAt)),
      h('td', { 'data-label': 'Last joined' }, formatTime(player.lastJoinedAt, 'never')),
      h('td', { 'data-label': 'Joins' }, String(player.joinCount)),
      h('td', { 'data-label': 'Actions' }, actions));
  }

  const reload = () => {
    readForm();
    state.offset = 0;
    load();
  };
  filters.addEventListener('submit', (event) => {
    event.preventDefault();
    clearTimeout(searchTimer);
    reload();
  });
  for (const element of [scope.element, active.element, sort.element, direction.element, size.element, online]) {
    element.addEventListener('change', reload);
  }
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(reload, 300);
  });
  // A pager button that the new page disables (Next on the last page) hands
  // its focus to the other one, or to the list, instead of dropping it.
  async function turn(button, other, offset) {
    state.offset = offset;
    await load();
    if (!button.disabled) return;
    if (!other.disabled) other.focus();
    else table.focus();
  }
  table.setAttribute('tabindex', '-1');
  prev.addEventListener('click', () => turn(prev, next,
    Math.max(0, state.offset - Number.parseInt(state.limit, 10))));
  next.addEventListener('click', () => turn(next, prev, state.offset + Number.parseInt(state.limit, 10)));
  refresh.addEventListener('click', () => load());
  load();
  return () => {
    stopped = true;
    clearTimeout(searchTimer);
  };
}
