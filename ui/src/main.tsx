import { QueryClientProvider } from '@tanstack/react-query';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { ScriptBoundary } from './components/ScriptBoundary';
import { createQueryClient } from './app/queryClient';
import './index.css';
import { routeNewWindowLinks } from './shell';
import { loadAiApiKeys } from './stores/configStore';
import { useUpdater } from './stores/updaterStore';

const LOADING_SHOWN_MS = 800;
const LOADING_FADE_MS = 300;

// Outside links never open a new web view or tab: they go to the system's browser.
routeNewWindowLinks(document);

const queryClient = createQueryClient();
const root = document.getElementById('root');
if (!root) throw new Error('Root element not found');

createRoot(root).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      {/* Whatever fails below, the page is never left empty. */}
      <ScriptBoundary>
        <App />
      </ScriptBoundary>
    </QueryClientProvider>
  </StrictMode>,
);

// The loading screen does not wait for the database: the root's own waiting screen takes over.
setTimeout(() => {
  const loading = document.getElementById('loading-screen');
  loading?.classList.add('hidden');
  setTimeout(() => loading?.remove(), LOADING_FADE_MS);
}, LOADING_SHOWN_MS);

void loadAiApiKeys();
void useUpdater.getState().loadVersion();
