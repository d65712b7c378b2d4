// Server settings changed at run time.

import { get, put } from '../api.js';
import { describe } from '../errors.js';
import { clear, formError, h, showDone } from '../ui.js';

export function renderSettings(area) {
  let stopped = false;
  const box = h('input', { type: 'checkbox', id: 'setting-whitelist', disabled: true,
    'aria-describedby': 'setting-whitelist-hint' });
  const errors = h('div', { id: 'settings-error' });
  const save = h('button', { type: 'submit', id: 'settings-save', disabled: true }, 'Save');
  const form = h('form', { class: 'card', 'aria-labelledby': 'settings-title' },
    h('h2', { id: 'settings-title' }, 'Access'),
    h('div', { class: 'field check' }, box, h('label', { for: 'setting-whitelist' }, 'Enforce the whitelist')),
    h('small', { id: 'setting-whitelist-hint' }, 'Only whitelisted players may join. Switching it on takes the '
      + 'tickets of connected players who are not whitelisted.'),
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

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    clear(errors);
    save.disabled = true;
    try {
      await put('/api/admin/settings', { key: 'whitelist.enforced', value: box.checked ? 'true' : 'false' });
      showDone(`Saved: the whitelist is ${box.checked ? 'enforced' : 'not enforced'}.`);
      await load();
    } catch (error) {
      formError(errors, `The setting was not changed: ${describe(error)}`);
    } finally {
      save.disabled = false;
    }
  });
  load();
  return () => {
    stopped = true;
  };
}
