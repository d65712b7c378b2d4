// Who is signed in, and (with the dashboard permission) the server's status.

import { get } from '../api.js';
import { describe } from '../errors.js';
import { can, Permission, permissionList, session } from '../session.js';
import { formatDuration, h } from '../ui.js';

const kRefreshMs = 5000;

function accountCard() {
  const me = session.me;
  return h('section', { class: 'card', 'aria-labelledby': 'me-title' },
    h('h2', { id: 'me-title' }, 'Signed in'),
    h('dl', { class: 'facts' },
      h('dt', {}, 'Name'), h('dd', { id: 'me-name' }, me.username),
      h('dt', {}, 'Account ID'), h('dd', { class: 'mono' }, me.subjectId),
      h('dt', {}, 'Role'), h('dd', { id: 'me-role' }, me.isSuperuser ? 'Superuser (every permission)' : 'Administrator'),
      h('dt', {}, 'Permissions'),
      h('dd', { id: 'me-permissions' }, h('ul', { class: 'plain' },
        permissionList.filter((p) => can(p.name)).map((p) => h('li', {}, `${p.label} (${p.name})`)),
        permissionList.some((p) => can(p.name)) ? null : h('li', {}, 'none')))));
}

function statusCard() {
  const name = h('dd', { id: 'status-name' }, '…');
  const uptime = h('dd', { id: 'status-uptime' }, '…');
  const online = h('dd', { id: 'status-online' }, '…');
  const refreshed = h('p', { class: 'muted', id: 'status-refreshed', 'aria-live': 'polite' }, 'Loading…');
  const problem = h('p', { class: 'form-error', role: 'alert', hidden: true, id: 'status-error' });
  const button = h('button', { type: 'button', class: 'secondary', id: 'status-refresh' }, 'Refresh now');
  const figures = h('dl', { class: 'facts big', id: 'status-figures' }, h('dt', {}, 'Server'), name,
    h('dt', {}, 'Uptime'), uptime, h('dt', {}, 'Players online'), online);
  let timer = null;
  let stopped = false;
  let readAt = null;

  async function refresh() {
    clearTimeout(timer);
    try {
      const wait = { timeoutMs: kRefreshMs };
      const [status, players] = await Promise.all([get('/api/admin/status', wait),
        get('/api/admin/players/online', wait)]);
      if (stopped) return;
      name.textContent = status.serverName || '(no host name)';
      uptime.textContent = formatDuration(status.uptimeSeconds);
      online.textContent = String(players.count);
      readAt = new Date();
      figures.classList.remove('stale');
      figures.removeAttribute('aria-describedby');
      refreshed.textContent = `Refreshed at ${readAt.toLocaleTimeString()}; refreshes every ${kRefreshMs / 1000} s.`;
      problem.hidden = true;
    } catch (error) {
      if (stopped) return;
      // The figures shown are those of the last answer, which may no longer hold.
      figures.classList.add('stale');
      figures.setAttribute('aria-describedby', 'status-refreshed');
      refreshed.textContent = readAt
        ? `Out of date: these figures are from ${readAt.toLocaleTimeString()}, the last time the server answered. `
          + `Retrying every ${kRefreshMs / 1000} s.`
        : `Not read yet. Retrying every ${kRefreshMs / 1000} s.`;
      problem.textContent = `The status could not be read: ${describe(error)}`;
      problem.hidden = false;
      if (error.status === 401) return;
    }
    if (!stopped) timer = setTimeout(refresh, kRefreshMs);
  }
  button.addEventListener('click', refresh);
  const card = h('section', { class: 'card', 'aria-labelledby': 'status-title' },
    h('h2', { id: 'status-title' }, 'Server status'),
    figures, problem, h('div', { class: 'actions' }, refreshed, button));
  refresh();
  return { card, stop: () => { stopped = true; clearTimeout(timer); } };
}

export function renderOverview(area) {
  area.append(h('h1', {}, 'Overview'));
  const grid = h('div', { class: 'grid' });
  area.append(grid);
  let stop = null;
  if (can(Permission.DashboardAccess)) {
    const status = statusCard();
    grid.append(status.card);
    stop = status.stop;
  } else {
    grid.append(h('section', { class: 'card' }, h('h2', {}, 'Server status'),
      h('p', {}, 'Your account has no access to the status dashboard (dashboard.access).')));
  }
  grid.append(accountCard());
  return stop;
}
