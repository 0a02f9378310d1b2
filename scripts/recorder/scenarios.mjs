// The scripted conversations the model server plays. A prompt names one with
// "[[scenario:NAME]]"; step k of the scenario answers the request that follows k tool results.
// A step's call names a role (a kind of tool, found by name among the tools the request
// offers) and what the call means; the server fills the tool's own parameters from that.

// Tool names per role, most specific first, across the tools' releases.
export const ROLES = {
  shell: [/^bash$/i, /^shell$/i, /^run_shell_command$/, /^exec_command$/, /^shell_command$/, /^local_shell$/, /^powershell$/i],
  read: [/^read$/i, /^read_file$/, /^view$/, /^read_text_file$/],
  edit: [/^edit$/i, /^replace$/, /^str_replace_editor$/, /^str_replace_based_edit_tool$/, /^edit_file$/, /^apply_patch$/],
  subagent: [/^task$/i, /^agent$/i, /^subagent$/i, /^invoke_agent$/, /^spawn_agent$/, /^delegate/i, /^generalist$/, /^codebase_investigator$/],
  wait: [/^wait_agent$/],
  todo: [/^todowrite$/i, /^todo_write$/, /^update_plan$/, /^write_todos$/, /^manage_todo_list$/, /^update_todo$/, /^todo$/i],
};

const patch = [
  '*** Begin Patch',
  '*** Update File: hello.txt',
  '@@',
  '-Hello',
  '+Hello, world',
  '*** End Patch',
  '',
].join('\n');

const todos = [
  { text: 'Look at the project files', status: 'completed' },
  { text: 'Change the greeting', status: 'in_progress' },
  { text: 'Check the result', status: 'pending' },
];

export const SCENARIOS = {
  // One turn that walks through the tool kinds a session can hold.
  tour: [
    { label: 'shell-ok', reasoning: 'First list the project.', text: 'Listing the project.', call: { role: 'shell', command: 'echo recorded-ok && ls', description: 'List the project' } },
    { label: 'shell-fail', reasoning: 'Now a command that fails.', text: 'Trying a missing file.', call: { role: 'shell', command: 'cat does-not-exist.txt', description: 'Read a missing file' } },
    // The file the next step edits: some tools refuse to edit a file they have not read.
    { label: 'read', text: 'Reading hello.txt.', call: { role: 'read', path: 'hello.txt', fallback: { role: 'shell', command: 'cat hello.txt', description: 'Read hello.txt' } } },
    { label: 'edit', reasoning: 'Change the greeting.', text: 'Editing hello.txt.', call: { role: 'edit', path: 'hello.txt', old: 'Hello', new: 'Hello, world', patch, fallback: { role: 'shell', command: "sed -i 's/^Hello$/Hello, world/' hello.txt", description: 'Edit hello.txt' } } },
    { label: 'todo', text: 'Writing the plan down.', call: { role: 'todo', todos } },
    { label: 'subagent', text: 'Asking a helper to count the files.', call: { role: 'subagent', prompt: '[[scenario:child]] Count the files in the project and report the number.', description: 'Count the files', agent: 'general' } },
    // Only where sub-agents run in the background (Codex): wait for the one just started.
    { label: 'subagent-wait', text: 'Waiting for the helper.', call: { role: 'wait', wait: true } },
    { label: 'done', reasoning: 'All steps are done.', text: 'All done: the greeting now reads "Hello, world".' },
  ],
  // What the sub-agent is told to do.
  child: [
    { label: 'child-shell', reasoning: 'Count with ls.', text: 'Counting.', call: { role: 'shell', command: 'ls | wc -l', description: 'Count the files' } },
    { label: 'child-done', text: 'There are 2 files.' },
  ],
  // The prompt of a resumed or continued session.
  resume: [
    { label: 'resume-shell', reasoning: 'Look at the last commit.', text: 'Checking the history.', call: { role: 'shell', command: 'git log --oneline -1', description: 'Show the last commit' } },
    { label: 'resume-done', text: 'The repository has one commit.' },
  ],
  // Every attempt at this reply gets an HTTP 500.
  fail500: [{ label: 'http-500', fail: { status: 500 } }],
  // Only the first attempt fails; the tool's retry gets an answer.
  retry500: [
    { label: 'http-500-once', fail: { status: 500, times: 1 }, text: 'Answered after a retry.' },
  ],
};
