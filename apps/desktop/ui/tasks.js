// The task view: the session's tasks with their steps, background tasks, and cancelling.
import { $, actionButton, badge, el, emptyCard, flagText, isPresent, upper } from './format.js';
import { attempt, failed, showToast } from './frame.js';
import { rpc } from './shell-bridge.js';
import { SESSION_ID, resolveTaskConfirmation } from './command.js';

function taskStepLine(step) {
  const summary = step.output_summary ? step.output_summary : step.description;
  return `${Number(step.index) + 1}. [${step.status}] ${step.tool} — verified=${flagText(step.verified)} — ${summary}`;
}

export function taskCard(report) {
  const card = el('div', 'panel-card task-card');
  const head = el('div', 'card-row');
  head.append(el('strong', 'task-instruction', report.instruction));
  if (report.recovered_from_restart) head.append(badge('RECOVERED', false));
  head.append(badge(isPresent(report.priority) ? upper(report.priority) : 'NORMAL', false));
  const progress = isPresent(report.progress_percent) ? report.progress_percent : 100;
  head.append(badge(`${upper(report.status)} (${progress}%)`, true));
  // A step waiting for approval can be answered here too, whenever the page was opened.
  if (report.status === 'awaiting_confirmation' && report.pending_confirmation) {
    const answer = (approve) => (event) => {
      event.currentTarget.closest('.card-row').querySelectorAll('button').forEach((b) => {
        b.disabled = true;
      });
      answerConfirmation(report.task_id, approve);
    };
    head.append(actionButton('Approve Once', 'primary', answer(true)), actionButton('Reject Action', 'danger', answer(false)));
  }
  if (report.status === 'running' || report.status === 'awaiting_confirmation') {
    head.append(actionButton('Cancel', 'danger', () => cancelTask(report.task_id)));
  }
  const note = isPresent(report.routing_note) && report.routing_note !== '' ? ` | ${report.routing_note}` : '';
  card.append(head, el('div', 'card-line', `Planner: ${report.planning_source} | Mode: ${upper(report.operating_mode)}${note}`));
  if (Array.isArray(report.steps) && report.steps.length > 0) {
    card.append(el('div', 'step-trace', report.steps.map(taskStepLine).join('\n')));
  }
  return card;
}

export async function loadTasksView() {
  const tasks = await attempt(() => rpc('list_tasks'));
  if (tasks === failed) return;
  const list = Array.isArray(tasks) ? tasks : [];
  $('tasks-list').replaceChildren(
    ...(list.length === 0 ? [emptyCard('No tasks executed in this session yet.')] : list.map(taskCard)),
  );
}

async function queueBackgroundTask() {
  const input = $('bg-task-input');
  const args = { sessionId: SESSION_ID, instruction: input.value, priority: $('bg-task-priority').value };
  if ((await attempt(() => rpc('enqueue_background_task', args))) === failed) return;
  input.value = '';
  showToast('Task queued in background — feel free to keep chatting.');
  await loadTasksView();
}

async function answerConfirmation(taskId, approve) {
  await resolveTaskConfirmation(taskId, approve, false);
  await loadTasksView();
}

async function cancelTask(taskId) {
  if ((await attempt(() => rpc('cancel_task', { taskId }))) === failed) return;
  showToast('Task cancelled cleanly.');
  await loadTasksView();
}

export function bindTaskControls() {
  $('refresh-tasks-btn').addEventListener('click', loadTasksView);
  $('bg-task-form').addEventListener('submit', (event) => {
    event.preventDefault();
    queueBackgroundTask();
  });
}
