import type { Step } from 'react-joyride';

const marker = (name: string) => `[data-tour="${name}"]`;
const note = (text: string) => <p className="mt-2 text-sm text-base-content/70">{text}</p>;

const page = (title: string, content: Step['content']): Step => ({ target: 'body', placement: 'center', title, content });
const at = (name: string, placement: Step['placement'], title: string, content: Step['content']): Step => ({
  target: marker(name),
  placement,
  title,
  content,
});

export const tourSteps: Step[] = [
  page(
    'Welcome to Tessaroke!',
    <>
      <p>Let's take a quick tour to help you get started tracking and analyzing your AI coding sessions.</p>
      {note('This tour will take about 2 minutes.')}
    </>,
  ),
  at(
    'providers-card',
    'bottom',
    'Active Providers',
    <>
      <p>Tessaroke can track sessions from multiple AI coding assistants like Claude Code, GitHub Copilot, and more.</p>
      <p className="mt-2 text-sm">Let's configure Claude Code as an example.</p>
    </>,
  ),
  at('claude-code-provider', 'right', 'Provider Configuration', <p>Click Next to view Claude Code's configuration page.</p>),
  at(
    'home-directory',
    'bottom',
    'Home Directory',
    <>
      <p>
        Set the directory where Claude Code stores your session data. This is typically <code>~/.claude</code>.
      </p>
      <p className="mt-2 text-sm text-info">Tip: Press Ctrl+H in the folder picker to show hidden folders.</p>
    </>,
  ),
  at(
    'enable-toggle',
    'left',
    'Enable Provider',
    <p>Toggle this on to start tracking Claude Code sessions. Tessaroke will automatically watch for new sessions.</p>,
  ),
  at(
    'file-watching',
    'top',
    'File Watching',
    <p>
      Once enabled, the file watcher monitors your session files in real-time. You can pause and resume watching at any
      time.
    </p>,
  ),
  at(
    'provider-logs-button',
    'bottom',
    'Provider Logs',
    <>
      <p>Each provider has a logs button where you can view detailed activity logs.</p>
      {note('Logs help troubleshoot any issues with file watching or uploads.')}
    </>,
  ),
  at('sessions-nav', 'right', 'Sessions', <p>Click Next to view all your tracked AI coding sessions.</p>),
  page(
    'Sessions',
    <p>
      View all tracked sessions here. You can filter, search, analyze metrics, and view full transcripts of your AI
      conversations.
    </p>,
  ),
  at(
    'upload-queue-nav',
    'right',
    'Upload Queue',
    <p>Click Next to view the upload queue where you can monitor pending and failed session uploads.</p>,
  ),
  page(
    'Upload Queue',
    <p>Here you can see pending, processing, and failed uploads. You can retry failed uploads or clear them from the queue.</p>,
  ),
  at(
    'settings-nav',
    'right',
    'Settings',
    <>
      <p>
        The Settings page is where you can manage all your application settings and access logs for the entire
        application and all providers.
      </p>
      {note('Click Next to view Settings.')}
    </>,
  ),
  at(
    'ai-processing',
    'top',
    'AI Processing Keys',
    <>
      <p>Add your Claude or Gemini API key here to enable local AI-powered session summaries and quality scores.</p>
      {note('Keys are stored locally and used only on your machine—never sent to Tessaroke servers.')}
    </>,
  ),
  at(
    'sync-status-card',
    'bottom',
    'Sync to Cloud',
    <>
      <p>To sync your sessions to the Tessaroke cloud, sign in with GitHub, Google, GitLab, or email.</p>
      <p className="mt-2 text-sm">Once logged in, you can choose sync options on each provider page:</p>
      <ul className="mt-1 list-disc pl-5 text-sm">
        <li>
          <strong>Nothing:</strong> Local only
        </li>
        <li>
          <strong>Metrics Only:</strong> Privacy mode
        </li>
        <li>
          <strong>Transcript &amp; Metrics:</strong> Full sync
        </li>
      </ul>
    </>,
  ),
  page(
    "You're All Set!",
    <>
      <p>You now know how to configure providers, sync sessions, and view your analytics.</p>
      {note('You can restart this tour anytime from the Settings page or by clicking the help button in the header.')}
    </>,
  ),
];
