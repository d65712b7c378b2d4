// The panel's start: first-run setup, sign-in, or the signed-in shell with
// the pages the administrator's permissions allow.

import { get, post, onForbidden, onSessionLost } from './api.js';
import { describe, describeSignInError } from './errors.js';
import { can, Permission, session } from './session.js';
import { clear, h, notify, showError, clearNotices } from './ui.js';
import { renderSetup } from './pages/setup.js';
import { renderSignIn } from './pages/signin.js';
import { renderOverview } from './pages/overview.js';
import { renderPlayers } from './pages/players.js';
import { renderAdmins } from './pages/admins.js';
import { renderSettings } from './pages/settings.js';
import { renderLog } from './pages/log.js';

const pages = [
  { path: '/', title: 'Overview', render: renderOverview, allowed: () => true },
  { path: '/players', title: 'Players', render: renderPlayers, allowed: () => can(Permission.PlayersManage) },
  { path: '/administrators', title: 'Administrators', render: renderAdmins,
    allowed: () => can(Permission.UsersManage) },
  { path: '/settings', title: 'Settings', render: renderSettings, allowed: () => can(Permission.SettingsManage) },
  { path: '/log', title: 'Live log', render: renderLog, allowed: () => can(Permission.TerminalAccess) },
];

const pageArea = () => document.getElementById('page');
// The current page's clean-up (timers, the log stream).
let leavePage = null;

function leave() {
  if (leavePage) {
    try {
      leavePage();
    } catch {
      // A page that fails to clean up must not keep the next one from showing.
    }
  }
  leavePage = null;
}

function setTitle(title) {
  document.title = `${title} · Relay server administration`;
}

function hideShell() {
  document.getElementById('top').hidden = true;
}

function signedOutView(render, ...args) {
  leave();
  session.me = null;
  hideShell();
  const area = pageArea();
  clear(area);
  render(area, ...args);
}

function showSignIn(message, reason = null) {
  if (location.pathname !== '/login') history.replaceState(null, '', '/login');
  setTitle('Sign in');
  signedOutView(renderSignIn, message, reason);
}

// A sign-out in one tab ends the session of every tab of this browser; the
// others hear of it here and ask the server at once, so that none goes on
// showing pages whose next click would fail.
const tabs = typeof BroadcastChannel === 'function' ? new BroadcastChannel('relay-panel-session') : null;
let signedOutInAnotherTab = false;
if (tabs) {
  tabs.addEventListener('message', (event) => {
    if (event.data === 'signed-out') {
      signedOutInAnotherTab = true;
      checkSession();
    } else if (event.data === 'signed-in') {
      signedOutInAnotherTab = false;
    }
  });
}

// Why the session ended, as far as the server (or this browser) knows it.
function sessionEnded(error) {
  const again = ' Sign in again to continue.';
  switch (error && error.sessionEnded) {
    case 'expired':
      return `Your session has ended: it expired.${again}`;
    case 'account':
      return 'Your session has ended: an administrator removed your administrator account or disabled it. '
        + 'Ask an administrator of this server if you should still have access.';
    case 'unreadable':
      return 'Your session has ended: the server can no longer read it (its session key changed, for example when '
        + `its data folder was replaced).${again}`;
    default:
      if (signedOutInAnotherTab) return `Your session has ended: you signed out in another tab of this browser.${again}`;
      return 'Your session has ended: this browser no longer holds it (you signed out in another tab or window, or '
        + `the browser’s cookies were cleared).${again}`;
  }
}

let lostOnce = false;
// Any 401 from the API: told once, here.
onSessionLost((error) => {
  if (!session.me || lostOnce) return;
  lostOnce = true;
  showSignIn(sessionEnded(error));
  clearNotices();
});

// Whether the server still takes this tab's session; a 401 reaches the
// handler above. Another answer (the session holds, or the server cannot be
// reached) changes nothing: the next request tells.
function checkSession() {
  if (!session.me || lostOnce) return;
  get('/api/auth/me').catch(() => {});
}

const rightsOf = (me) => JSON.stringify([!!me.isSuperuser, [...(me.permissions || [])].sort()]);
let rereading = null;
// Any 403: the rights may have been taken away since the panel read them.
// They are read again, and a change rebuilds the shell and the page, so that
// only what the administrator may still do is offered.
onForbidden(() => {
  if (!session.me || rereading) return;
  rereading = (async () => {
    let me;
    try {
      me = await get('/api/auth/me', { expect401: true });
    } catch (error) {
      if (error.status === 401 && session.me && !lostOnce) {
        lostOnce = true;
        showSignIn(sessionEnded(error));
        clearNotices();
      }
      return;
    }
    if (!session.me || rightsOf(me) === rightsOf(session.me)) {
      if (session.me) session.me = me;
      return;
    }
    session.me = me;
    buildShell();
    route();
    notify('error', 'Your permissions have changed: the panel now offers only what you may still do.');
  })().finally(() => {
    rereading = null;
  });
});

function buildShell() {
  const nav = document.getElementById('nav');
  clear(nav);
  for (const page of pages) {
    if (!page.allowed()) continue;
    nav.append(h('li', {}, h('a', { href: page.path, 'data-path': page.path }, page.title)));
  }
  const who = document.getElementById('who');
  clear(who);
  const me = session.me;
  const signOut = h('button', { type: 'button', class: 'secondary', id: 'sign-out' }, 'Sign out');
  signOut.addEventListener('click', async () => {
    signOut.disabled = true;
    try {
      await post('/api/auth/logout');
      session.me = null;
      if (tabs) tabs.postMessage('signed-out');
      showSignIn('You are signed out.');
    } catch (error) {
      signOut.disabled = false;
      showError(error);
    }
  });
  who.append(h('span', { class: 'who-name', id: 'who-name' }, me.username,
    me.isSuperuser ? h('span', { class: 'badge super' }, 'superuser') : null), signOut);
  document.getElementById('top').hidden = false;
}

function route() {
  leave();
  const path = location.pathname.replace(/\/+$/, '') || '/';
  let page = pages.find((p) => p.path === path);
  const area = pageArea();
  clear(area);
  if (!page) {
    page = pages[0];
    history.replaceState(null, '', '/');
  } else if (!page.allowed()) {
    notify('error', `Your account does not have the permission for “${page.title}”.`);
    page = pages[0];
    history.replaceState(null, '', '/');
  }
  for (const link of document.querySelectorAll('#nav a')) {
    if (link.dataset.path === page.path) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  setTitle(page.title);
  leavePage = page.render(area) || null;
  document.getElementById('main').focus({ preventScroll: true });
}

export function navigate(path) {
  clearNotices();
  history.pushState(null, '', path);
  route();
}

document.addEventListener('click', (event) => {
  const link = event.target.closest && event.target.closest('a[data-path]');
  if (!link || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey) return;
  event.preventDefault();
  navigate(link.dataset.path);
});
window.addEventListener('popstate', () => {
  if (session.me) route();
});

const kUnconfirmed = 'Server.NotDurable';
const signedInUnconfirmed = 'You are signed in, but the server’s disk did not confirm the sign-in was saved: it '
  + 'may be lost if the machine crashes. The server’s log says what failed. (Server.NotDurable)';

async function start() {
  const query = new URLSearchParams(location.search);
  const signInError = location.pathname === '/login' ? query.get('error') : null;
  let setup;
  try {
    setup = await get('/api/setup/status');
  } catch (error) {
    signedOutView((area) => area.append(h('section', { class: 'card' }, h('h1', {}, 'The server did not answer'),
      h('p', { role: 'alert' }, describe(error)),
      h('button', { type: 'button', onclick: () => location.reload() }, 'Try again'))));
    return;
  }
  if (!setup.initialized) {
    if (location.pathname !== '/setup') history.replaceState(null, '', '/setup');
    setTitle('First run');
    signedOutView(renderSetup, signInError ? describeSignInError(signInError) : null, signInError);
    return;
  }
  try {
    session.me = await get('/api/auth/me', { expect401: true });
  } catch (error) {
    if (error.status === 401) {
      showSignIn(signInError ? describeSignInError(signInError) : null, signInError);
    } else {
      signedOutView((area) => area.append(h('section', { class: 'card' }, h('h1', {}, 'Cannot load your account'),
        h('p', { role: 'alert' }, describe(error)),
        h('button', { type: 'button', onclick: () => location.reload() }, 'Try again'))));
    }
    return;
  }
  lostOnce = false;
  signedOutInAnotherTab = false;
  if (tabs) tabs.postMessage('signed-in');
  if (location.pathname === '/login' || location.pathname === '/setup') history.replaceState(null, '', '/');
  buildShell();
  route();
  // The sign-in holds, though the disk did not confirm it (on the first run,
  // with the superuser it made): told as done, not as a failure.
  if (signInError === kUnconfirmed) notify('warning', signedInUnconfirmed);
  else if (signInError) notify('error', describeSignInError(signInError));
}

start();
