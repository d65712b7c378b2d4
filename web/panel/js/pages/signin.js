// Sign-in: the server sends the browser to the sign-on provider and back.

import { h } from '../ui.js';

export function signInLink(text = 'Sign in') {
  return h('a', { class: 'button', href: '/api/auth/login', id: 'sign-in' }, text);
}

export function renderSignIn(area, message) {
  area.append(h('section', { class: 'card narrow', 'aria-labelledby': 'signin-title' },
    h('h1', { id: 'signin-title' }, 'Sign in'),
    message ? h('p', { class: 'form-error', role: 'alert', id: 'signin-message' }, message) : null,
    h('p', {}, 'Administrators sign in through the server’s sign-on provider.'),
    signInLink('Sign in with the sign-on provider')));
}
