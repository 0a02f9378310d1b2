import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const shell = vi.hoisted(() => ({
  secrets: new Map<string, string>(),
  setSecret: vi.fn(),
  getSecret: vi.fn(),
  deleteSecret: vi.fn(),
  fetch: vi.fn(),
  loadConfig: vi.fn(),
  login: vi.fn(),
  logout: vi.fn(),
  onConfigChanged: vi.fn(async () => async () => {}),
  onOpenUrl: vi.fn(async () => async () => {}),
  logUpdaterEvent: vi.fn(async () => {}),
  checkForUpdate: vi.fn(),
  getVersion: vi.fn(async () => '0.1.45'),
  relaunch: vi.fn(),
  inBrowser: vi.fn(() => true),
}));
vi.mock('../../shell', () => shell);

const { SettingsPage } = await import('./SettingsPage');
const { useConfigStore } = await import('../../stores/configStore');
const { useToastStore } = await import('../../stores/toastStore');

const signedOut = { apiKey: null, serverUrl: null, username: null, name: null, avatarUrl: null, tenantId: null, tenantName: null };

function renderPage() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={client}>
      <MemoryRouter>
        <SettingsPage />
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

const jsonReply = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

beforeEach(() => {
  vi.clearAllMocks();
  shell.secrets.clear();
  shell.setSecret.mockImplementation(async (name: string, value: string) => void shell.secrets.set(name, value));
  shell.deleteSecret.mockImplementation(async (name: string) => void shell.secrets.delete(name));
  shell.loadConfig.mockResolvedValue(signedOut);
  useConfigStore.setState({ aiApiKeys: {}, systemConfig: { coreMetricsDebounceSeconds: 10, aiProcessingDelayMinutes: 10 } });
  useToastStore.setState({ toasts: [] });
});
afterEach(cleanup);

const field = (label: string) => screen.getByLabelText(new RegExp(`^${label}`)) as HTMLInputElement;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('About', () => {
  it.each([
    [true, 'Browser mode', 'Web browser'],
    [false, 'Desktop', 'GTK WebKit'],
  ])('in a browser tab %s: says what runs the page', (browser, build, platform) => {
    shell.inBrowser.mockReturnValue(browser);
    renderPage();
    const about = screen.getByRole('heading', { name: 'About' }).closest('section')!;
    expect(within(about as HTMLElement).getByText('Build').nextSibling?.textContent).toBe(build);
    expect(within(about as HTMLElement).getByText('Platform').nextSibling?.textContent).toBe(platform);
  });
});

describe('AI keys', () => {
  it('stores a typed key in the secret store and only says it is configured', async () => {
    renderPage();
    expect(button('Save Claude API Key').disabled).toBe(true);
    fireEvent.change(field('Claude API Key'), { target: { value: 'sk-ant-typed' } });
    fireEvent.click(button('Save Claude API Key'));
    await screen.findByText('✓ Claude API key configured');
    expect(shell.secrets.get('claude')).toBe('sk-ant-typed');
    // The key is never shown again, nor written to local storage.
    expect(field('Claude API Key').value).toBe('');
    expect(document.body.innerHTML).not.toContain('sk-ant-typed');
    expect(JSON.stringify(localStorage)).not.toContain('sk-ant-typed');
  });

  it('Save stays disabled while the field equals the stored key', async () => {
    useConfigStore.setState({ aiApiKeys: { claude: 'sk-ant-same' } });
    renderPage();
    fireEvent.change(field('Claude API Key'), { target: { value: 'sk-ant-same' } });
    expect(button('Save Claude API Key').disabled).toBe(true);
    fireEvent.change(field('Claude API Key'), { target: { value: 'sk-ant-samex' } });
    expect(button('Save Claude API Key').disabled).toBe(false);
  });

  it('saving a Gemini key loads its models with the key in a header', async () => {
    let answer: (r: Response) => void = () => {};
    shell.fetch.mockReturnValue(new Promise<Response>((resolve) => (answer = resolve)));
    renderPage();
    fireEvent.change(field('Gemini API Key'), { target: { value: 'AIza-typed' } });
    fireEvent.click(button('Save Gemini API Key'));
    await screen.findByText('✓ Gemini API key configured');
    await screen.findByText('Loading models...');
    const [url, init] = shell.fetch.mock.calls[0]!;
    expect(url).toBe('https://generativelanguage.googleapis.com/v1beta/models');
    expect(url).not.toContain('AIza');
    expect(init.headers).toEqual({ 'x-goog-api-key': 'AIza-typed' });
    answer(jsonReply({ models: [{ name: 'models/gemini-2.5-pro', displayName: 'Gemini 2.5 Pro', supportedGenerationMethods: ['generateContent'] }] }));
    const select = (await screen.findByRole('option', { name: 'Gemini 2.5 Pro' })).closest('select')!;
    expect(select.value).toBe('gemini-2.5-pro');
    expect(screen.queryByText('Loading models...')).toBeNull();
    // Nothing is stored until the user picks.
    expect(useConfigStore.getState().systemConfig.aiModels).toBeUndefined();
  });

  it('a failed model list leaves the fixed options, showing the default', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.fetch.mockResolvedValue(jsonReply({ error: 'bad key' }, 400));
    useConfigStore.setState({ aiApiKeys: { gemini: 'AIza-bad' } });
    renderPage();
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Failed to fetch Gemini models:', 'Failed to fetch models (400)'));
    const select = screen.getByLabelText(/^Gemini Model/) as HTMLSelectElement;
    expect(select.selectedOptions[0]!.textContent).toBe('Gemini 2.0 Flash (Default)');
  });

  it('Clear on the OpenAI key removes it, hides its model and disables it as preference', async () => {
    shell.fetch.mockResolvedValue(jsonReply({ data: [{ id: 'gpt-4o' }] }));
    useConfigStore.setState({ aiApiKeys: { openai: 'sk-proj-x' } });
    renderPage();
    const preferred = screen.getByLabelText(/^Preferred AI Provider/) as HTMLSelectElement;
    expect(within(preferred).getByRole('option', { name: 'OpenAI' }).hasAttribute('disabled')).toBe(false);
    await screen.findByLabelText(/^OpenAI Model/);
    fireEvent.click(button('Clear OpenAI API Key'));
    await waitFor(() => expect(screen.queryByLabelText(/^OpenAI Model/)).toBeNull());
    expect(shell.secrets.has('openai')).toBe(false);
    expect(screen.queryByText('✓ OpenAI API key configured')).toBeNull();
    const option = within(preferred).getByRole('option', { name: 'OpenAI (no key configured)' });
    expect(option.hasAttribute('disabled')).toBe(true);
  });

  it('a secret store that refuses shows the reason and stores nothing', async () => {
    const NO_KEYRING = "no keyring is running (for example GNOME Keyring or KeePassXC's Secret Service); start one and try again";
    shell.setSecret.mockRejectedValue(NO_KEYRING);
    renderPage();
    fireEvent.change(field('Claude API Key'), { target: { value: 'sk-ant-typed' } });
    fireEvent.click(button('Save Claude API Key'));
    await waitFor(() =>
      expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual([
        `Failed to save the Claude API Key: ${NO_KEYRING}`,
      ]),
    );
    expect(screen.queryByText('✓ Claude API key configured')).toBeNull();
  });
});

describe('account', () => {
  it('signs in with the default server unless the field was opened', async () => {
    shell.login.mockResolvedValue(undefined);
    renderPage();
    fireEvent.click(await screen.findByRole('button', { name: 'Sign In' }));
    await waitFor(() => expect(shell.login).toHaveBeenCalledOnce());
    expect(shell.login.mock.calls[0]![0]).toMatch(/^https:\/\//);
  });

  it('refuses a plain-http server elsewhere, and an emptied field cannot be sent', async () => {
    renderPage();
    fireEvent.click(await screen.findByRole('button', { name: 'Settings' }));
    const server = screen.getByLabelText('Server URL');
    fireEvent.change(server, { target: { value: 'http://sync.example.com' } });
    fireEvent.click(button('Sign In'));
    expect(shell.login).not.toHaveBeenCalled();
    expect(useToastStore.getState().toasts[0]!.message).toMatch(/must use https/);
    fireEvent.change(server, { target: { value: '' } });
    expect(button('Sign In').disabled).toBe(true);
  });

  it('a failed sign-in returns to "Sign In" with the reason in a toast', async () => {
    shell.login.mockRejectedValue('Authentication failed: denied');
    renderPage();
    fireEvent.click(await screen.findByRole('button', { name: 'Sign In' }));
    await waitFor(() => expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(['Sign-in failed: Authentication failed: denied']));
    expect(button('Sign In').disabled).toBe(false);
  });

  it('shows the signed-in user without an organization row when there is no tenant', async () => {
    shell.loadConfig.mockResolvedValue({ ...signedOut, apiKey: 'k', username: 'ada', serverUrl: 'https://s.test' });
    renderPage();
    await screen.findByText('@ada');
    expect(screen.getByText('https://s.test')).toBeTruthy();
    expect(screen.queryByText('Organization')).toBeNull();
    expect(screen.getByText('A')).toBeTruthy();
  });
});

describe('metrics sliders', () => {
  it.each([
    ['Core Metrics Debounce', '5', '60', '5', 'coreMetricsDebounceSeconds', '35', 35],
    ['AI Processing Delay', '1', '60', '1', 'aiProcessingDelayMinutes', '7', 7],
  ] as const)('%s moves from %s to %s in steps of %s and stores at once', (label, min, max, step, key, value, stored) => {
    renderPage();
    const slider = screen.getByLabelText(new RegExp(`^${label}`)) as HTMLInputElement;
    expect([slider.min, slider.max, slider.step]).toEqual([min, max, step]);
    fireEvent.change(slider, { target: { value } });
    expect(useConfigStore.getState().systemConfig[key]).toBe(stored);
  });
});
