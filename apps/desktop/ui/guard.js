// The guard view: the audit chain's state, from every snapshot, the permissions, the trust
// rules and the latest audit entries.
import { $, actionButton, el } from './format.js';
import { attempt, failed, refreshSnapshot } from './frame.js';
import { rpc } from './shell-bridge.js';

export function renderAuditStatus(snapshot) {
  const state = snapshot.audit_chain_valid === true ? 'VERIFIED VALID' : 'BROKEN';
  $('audit-status-card').textContent =
    `SHA-256 Audit Chain Integrity: ${state} (${snapshot.audit_entries_count} immutable entries)`;
}

function permissionCard(permission) {
  const card = el('div', 'panel-card');
  const head = el('div', 'card-row');
  const granted = permission.granted === true;
  head.append(
    el('code', 'scope', permission.scope),
    actionButton(granted ? 'GRANTED' : 'REVOKED', granted ? 'primary' : '', () => togglePermission(permission.scope, !granted)),
  );
  card.append(head, el('div', 'muted', permission.description));
  return card;
}

function auditCard(entry) {
  const card = el('div', 'panel-card audit-entry');
  card.append(
    el(
      'div',
      'card-line mono',
      `#${entry.id} [${entry.timestamp}] ${entry.module} :: ${entry.action} (${entry.scope} / ${entry.risk}) -> ${entry.outcome}`,
    ),
    el(
      'div',
      'muted mono',
      `hash: ${String(entry.entry_hash ?? '').slice(0, 20)}... prev: ${String(entry.prev_hash ?? '').slice(0, 12)}...`,
    ),
  );
  return card;
}

export async function loadGuardView() {
  const permissions = await attempt(() => rpc('list_permissions'));
  if (permissions === failed) return;
  $('permissions-grid').replaceChildren(...(Array.isArray(permissions) ? permissions : []).map(permissionCard));
  const rules = await attempt(() => rpc('list_trust_rules'));
  if (rules === failed) return;
  const ruleList = Array.isArray(rules) ? rules : [];
  $('trust-rules-list').replaceChildren(
    ...(ruleList.length === 0
      ? [el('div', 'muted', 'No auto-trust rules defined (consequential actions always prompt).')]
      : ruleList.map((rule) =>
          el('div', 'card-line mono', `${rule.scope} -> pattern "${rule.target_pattern}" (max risk: ${rule.max_risk})`),
        )),
  );
  const logs = await attempt(() => rpc('list_audit_logs', { limit: 25 }));
  if (logs === failed) return;
  $('audit-logs-list').replaceChildren(...(Array.isArray(logs) ? logs : []).map(auditCard));
}

async function togglePermission(scope, granted) {
  if ((await attempt(() => rpc('set_permission', { scope, granted }))) === failed) return;
  await loadGuardView();
  await refreshSnapshot();
}

export function bindGuardControls() {
  $('refresh-guard-btn').addEventListener('click', async () => {
    await refreshSnapshot();
    await loadGuardView();
  });
}
