// The live log: the server sends its recent history and then every new line
// as server-sent events, one JSON log entry per event.

import { del, get } from '../api.js';
import { act, clear, dialog, h, showDone } from '../ui.js';

// Lines kept on screen and lines held while paused; older ones are dropped.
const kMaxLines = 2000;
const levels = {
  DBG: 'debug', INF: 'info', WRN: 'warning', ERR: 'error', FTL: 'fatal',
};

function timeOf(timestamp) {
  // "2026-12-15T21:47:07.1230000+01:00": the server's local time of day.
  const match = /T(\d\d:\d\d:\d\d(?:\.\d{1,3})?)/.exec(timestamp || '');
  return match ? match[1] : (timestamp || '');
}

function lineOf(entry) {
  const level = typeof entry.Level === 'string' ? entry.Level : '?';
  const kind = levels[level] || 'info';
  return h('div', { class: `line ${kind}` },
    h('span', { class: 'time' }, timeOf(entry.Timestamp)), ' ',
    h('span', { class: 'level', title: kind }, level), ' ',
    entry.SourceContext ? h('span', { class: 'source' }, `${entry.SourceContext}: `) : null,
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
    h('div', { class: 'bar' }, state, h('div', { class: 'actions' }, reconnect, pause, clearButton)), terminal);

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
