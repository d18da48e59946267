// Shared formatting and the building blocks of the views: every value goes into the page as text.

export const $ = (id) => document.getElementById(id);

// The text of a failure: the shell rejects with a plain string, fetch failures are errors.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

export function actionButton(caption, classes, onClick) {
  const btn = el('button', classes ? `action-btn ${classes}` : 'action-btn', caption);
  btn.type = 'button';
  if (onClick) btn.addEventListener('click', onClick);
  return btn;
}

export function badge(text, live) {
  return el('span', live ? 'mod-badge live' : 'mod-badge', text);
}

export function emptyCard(text) {
  return el('div', 'panel-card empty-card', text);
}

export const isPresent = (value) => value !== undefined && value !== null;
export const flagText = (value) => (value === true ? 'true' : 'false');
export const joined = (list, separator) => (Array.isArray(list) ? list.map(String).join(separator) : '');
export const upper = (value) => String(value ?? '').toUpperCase();
