// The memory view: the learning switch, learned patterns, the encrypted memories (add, edit,
// delete, export), and clearing the conversation history.
import { $, actionButton, badge, el, emptyCard } from './format.js';
import { attempt, failed, refreshSnapshot, showToast } from './frame.js';
import { rpc } from './shell-bridge.js';

// Mirror of the memory store's learning switch.
let learningEnabled = true;

const EXPORT_FILE_NAME = 'dovra-tavrix-memories-export.json';

function paintLearningButton() {
  const btn = $('learning-toggle-btn');
  btn.textContent = learningEnabled ? 'Learning: ON' : 'Learning: OFF';
  btn.classList.toggle('active', learningEnabled);
}

function patternCard(pattern) {
  const card = el('div', 'panel-card');
  const head = el('div', 'card-row');
  const approved = pattern.approved_automation === true;
  head.append(
    el('span', 'card-title', pattern.trigger_key),
    badge(`Repeated ${pattern.repeat_count}x · ${approved ? 'Approved Shortcut' : 'Suggestion Only'}`, approved),
  );
  card.append(head, el('div', 'muted', pattern.sample_instruction));
  return card;
}

function memoryCard(item) {
  const card = el('div', 'panel-card memory-card');
  const head = el('div', 'card-row');
  head.append(
    el('span', 'card-title', `[${item.category}] tags: ${item.tags}`),
    actionButton('Edit', '', () => editMemory(item)),
    actionButton('Delete', 'danger', () => deleteMemory(item.id)),
  );
  card.append(head, el('div', 'memory-content', item.content));
  return card;
}

export async function loadMemoryView() {
  const snapshot = await attempt(() => rpc('get_snapshot'));
  if (snapshot === failed) return;
  const memory = snapshot && snapshot.memory ? snapshot.memory : {};
  learningEnabled = memory.learning_enabled !== false;
  paintLearningButton();
  try {
    const patterns = await rpc('list_learned_patterns');
    const list = Array.isArray(patterns) ? patterns : [];
    $('learned-patterns-list').replaceChildren(
      ...(list.length === 0
        ? [emptyCard('No repeated workflows learned yet. DOVRA TAVRIX learns only from user-approved activity when Learning is ON.')]
        : list.map(patternCard)),
    );
  } catch (_) {
    // The pattern list keeps what it shows.
  }
  const items = await attempt(() => rpc('list_memories', { limit: 40 }));
  if (items === failed) return;
  const list = Array.isArray(items) ? items : [];
  $('memories-list').replaceChildren(
    ...(list.length === 0
      ? [emptyCard('No memories saved yet. Add a personal memory above to store encrypted locally.')]
      : list.map(memoryCard)),
  );
}

async function editMemory(item) {
  const text = window.prompt('Edit encrypted memory content:', String(item.content ?? ''));
  if (text === null || !text.trim()) return;
  const args = { id: item.id, category: item.category, tags: item.tags, content: text.trim() };
  if ((await attempt(() => rpc('update_memory', args))) === failed) return;
  showToast('Memory re-encrypted and updated.');
  await loadMemoryView();
}

async function deleteMemory(id) {
  if ((await attempt(() => rpc('delete_memory', { id }))) === failed) return;
  await loadMemoryView();
  await refreshSnapshot();
}

async function addMemory() {
  const content = $('mem-content');
  const args = { category: $('mem-category').value, tags: $('mem-tags').value, content: content.value };
  if ((await attempt(() => rpc('add_memory', args))) === failed) return;
  content.value = '';
  await loadMemoryView();
  await refreshSnapshot();
  showToast('Memory encrypted and committed to SQLite.');
}

async function toggleLearning() {
  const previous = learningEnabled;
  learningEnabled = !previous;
  if ((await attempt(() => rpc('set_learning_enabled', { enabled: learningEnabled }))) === failed) {
    learningEnabled = previous;
    return;
  }
  showToast(learningEnabled ? 'DOVRA TAVRIX Learning Engine ENABLED.' : 'DOVRA TAVRIX Learning Engine DISABLED.');
  await loadMemoryView();
}

async function exportMemories() {
  const result = await attempt(() => rpc('export_memories_json'));
  if (result === failed) return;
  const blob = new Blob([JSON.stringify(result, null, 2)], { type: 'application/json' });
  const address = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = address;
  link.download = EXPORT_FILE_NAME;
  document.body.appendChild(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(address);
  showToast('Exported DOVRA TAVRIX memories JSON.');
}

async function clearHistory() {
  if ((await attempt(() => rpc('clear_history'))) === failed) return;
  $('conversation-feed').replaceChildren();
  showToast('Conversation history cleared.');
  await refreshSnapshot();
}

export function bindMemoryControls() {
  $('learning-toggle-btn').addEventListener('click', toggleLearning);
  $('export-memories-btn').addEventListener('click', exportMemories);
  $('clear-history-btn').addEventListener('click', clearHistory);
  $('memory-add-form').addEventListener('submit', (event) => {
    event.preventDefault();
    addMemory();
  });
}
