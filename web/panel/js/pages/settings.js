// Server settings changed at run time.

import { get, put } from '../api.js';
import { describe, isUnconfirmed } from '../errors.js';
import { clear, formError, h, showApplied } from '../ui.js';

export function renderSettings(area) {
  let stopped = false;
  const box = h('input', { type: 'checkbox', id: 'setting-whitelist', disabled: true,
    'aria-describedby': 'setting-whitelist-hint' });
  const errors = h('div', { id: 'settings-error' });
  const save = h('button', { type: 'submit', id: 'settings-save', disabled: true }, 'Save');
  const form = h('form', { class: 'card', 'aria-labelledby': 'settings-title' },
    h('h2', { id: 'settings-title' }, 'Access'),
    h('div', { class: 'field check' }, box, h('label', { for: 'setting-whitelist' }, 'Enforce the whitelist')),
    h('small', { id: 'setting-whitelist-hint' }, 'While it is on, players who are not on the whitelist cannot '
      + 'connect (those marked “manages administrators” in the players list still can). Players already online '
      + 'are not disconnected: they stay until they leave.'),
    errors, h('div', { class: 'actions' }, save));
  area.append(h('h1', {}, 'Settings'), form);

  async function load() {
    clear(errors);
    try {
      const settings = await get('/api/admin/settings');
      if (stopped) return;
      box.checked = !!settings.whitelistEnforced;
      box.disabled = false;
      save.disabled = false;
    } catch (error) {
      if (!stopped) formError(errors, `The settings could not be read: ${describe(error)}`);
    }
  }

  // While a save is under way the button stays enabled (a disabled button
  // drops the keyboard focus to the page) and says it is busy instead.
  let saving = false;
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (saving || save.disabled) return;
    saving = true;
    save.setAttribute('aria-disabled', 'true');
    save.setAttribute('aria-busy', 'true');
    clear(errors);
    const enforced = box.checked;
    try {
      let outcome = 'done';
      try {
        await put('/api/admin/settings', { key: 'whitelist.enforced', value: enforced ? 'true' : 'false' });
      } catch (error) {
        // In force, though the disk did not confirm it: shown as saved.
        if (!isUnconfirmed(error)) throw error;
        outcome = 'unconfirmed';
      }
      showApplied(outcome, `Saved: the whitelist is ${enforced ? 'enforced' : 'not enforced'}.`);
      await load();
    } catch (error) {
      formError(errors, `The setting was not changed: ${describe(error)}`);
    } finally {
      saving = false;
      save.removeAttribute('aria-disabled');
      save.removeAttribute('aria-busy');
    }
  });
  load();
  return () => {
    stopped = true;
  };
}
