// The live log: the server sends its recent history and then every new line
// as server-sent events, one JSON log entry per event.

import { del, get } from '../api.js';
import { act, clear, dialog, h, showDone, zoneText } from '../ui.js';

// Lines kept on screen and lines held while paused; older ones are dropped.
const kMaxLines = 2000;
const levels = {
  DBG: 'debug', INF: 'info', WRN: 'warning', ERR: 'error', FTL: 'fatal',
};

// "2026-12-15T21:47:07.1230000+01:00": an instant with the server's offset.
// Shown as every other page shows times, in the browser's time zone, so that
// a log line and the players list tell one time.
function instantOf(timestamp) {
  const match = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$/.exec(timestamp || '');
  if (!match) return null;
  const date = new Date(`${match[1]}${(match[2] || '').slice(0, 4)}${match[3]}`);
  return Number.isNaN(date.getTime()) ? null : date;
}

function timeOf(timestamp) {
  const date = instantOf(timestamp);
  if (!date) return h('span', { class: 'time' }, timestamp || '');
  const pad = (n) => String(n).padStart(2, '0');
  return h('time', { class: 'time', datetime: date.toISOString(), title: date.toLocaleString() },
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`);
}

// Most of the relay logs under "RelayServer", its server class under its full
// name ("Quorvin.Relay.Server.RelayServer"): a class is shown by its own
// name, whichever form it came in, and the full category on hover. A
// category that is not a class's name ("platform.http") is shown whole.
function sourceOf(context) {
  const last = context.slice(context.lastIndexOf('.') + 1);
  const name = /^[A-Z]/.test(last) ? last : context;
  return h('span', { class: 'source', title: context }, `${name}: `);
}

function lineOf(entry) {
  const level = typeof entry.Level === 'string' ? entry.Level : '?';
  const kind = levels[level] || 'info';
  return h('div', { class: `line ${kind}` },
    timeOf(entry.Timestamp), ' ',
    h('span', { class: 'level', title: kind }, level), ' ',
    typeof entry.SourceContext === 'string' && entry.SourceContext ? sourceOf(entry.SourceContext) : null,
    h('span', { class: 'message' }, entry.Message ?? ''),
    entry.Exception ? h('pre', { class: 'exception' }, entry.Exception) : null);
}

export function renderLog(area) {
  const terminal = h('div', { class: 'terminal', id: 'log-lines', role: 'log', tabindex: '0',
    'aria-label': 'Server log' });
  const state = h('span', { class: 'stream-state', id: 'log-state', role: 'status' }, 'Connecting…');
  const pause = h('button', { type: 'button', class: 'secondary', id: 'log-pause', 'aria-pressed': 'false' }, 'Pause');
  const clearButton = h('button', { type: 'button', class: 'danger', id: 'log-clear' }, 'Clear');
  const reconnect = h('button', { type: 'button', class: 'secondary', id: 'log-reconnect', hidden: true }, 'Reconnect');
  area.append(h('h1', {}, 'Live log'),
    h('div', { class: 'bar' }, state, h('div', { class: 'actions' }, reconnect, pause, clearButton)),
    h('p', { class: 'muted log-zone', id: 'log-zone' }, `Times in your time zone (${zoneText()}).`), terminal);

  let source = null;
  let paused = false;
  let held = [];
  let stopped = false;

  function showState() {
    if (paused) state.textContent = `Paused${held.length ? ` — ${held.length} new line${held.length === 1 ? '' : 's'} held` : ''}.`;
  }

  function add(entries) {
    const atBottom = terminal.scrollHeight - terminal.scrollTop - terminal.clientHeight < 40;
    for (const entry of entries) terminal.append(lineOf(entry));
    while (terminal.childElementCount > kMaxLines) terminal.firstElementChild.remove();
    if (atBottom) terminal.scrollTop = terminal.scrollHeight;
  }

  function receive(event) {
    let entry;
    try {
      entry = JSON.parse(event.data);
    } catch {
      entry = { Level: 'ERR', Message: `(a log event the panel could not read: ${event.data})` };
    }
    if (paused) {
      held.push(entry);
      if (held.length > kMaxLines) held.shift();
      showState();
    } else {
      add([entry]);
    }
  }

  function connect() {
    if (source) source.close();
    reconnect.hidden = true;
    state.textContent = 'Connecting…';
    source = new EventSource('/api/admin/logs/stream');
    source.addEventListener('open', () => {
      // Every connection starts with the history again.
      clear(terminal);
      held = [];
      state.textContent = paused ? 'Paused.' : 'Live.';
    });
    source.addEventListener('message', receive);
    source.addEventListener('error', async () => {
      if (stopped) return;
      if (source.readyState === EventSource.CONNECTING) {
        state.textContent = 'The connection was lost; reconnecting…';
        return;
      }
      // Closed for good: a refusal. A lost session goes back to sign-in.
      try {
        await get('/api/auth/me');
        if (!stopped) state.textContent = 'The server refused the live log stream.';
      } catch {
        if (!stopped) state.textContent = 'The live log stream stopped.';
      }
      reconnect.hidden = false;
    });
  }

  pause.addEventListener('click', () => {
    paused = !paused;
    pause.setAttribute('aria-pressed', String(paused));
    pause.textContent = paused ? 'Resume' : 'Pause';
    if (!paused) {
      add(held);
      held = [];
      state.textContent = 'Live.';
    } else {
      showState();
    }
  });
  clearButton.addEventListener('click', async () => {
    const yes = await dialog({ title: 'Clear the log?', danger: true, confirm: 'Clear',
      text: 'The server forgets its log history; new lines keep coming.' });
    if (!yes) return;
    const ok = await act(clearButton, async () => {
      await del('/api/admin/logs');
      return true;
    });
    if (ok) {
      clear(terminal);
      held = [];
      showState();
      showDone('The log history is cleared.');
    }
  });
  reconnect.addEventListener('click', connect);
  connect();
  return () => {
    stopped = true;
    if (source) source.close();
  };
}
