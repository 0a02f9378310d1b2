import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';
import { routeNewWindowLinks } from './shell';

// Outside links never open a new web view or tab: they go to the system's browser.
routeNewWindowLinks(document);

const root = document.getElementById('root');
if (!root) throw new Error('index.html has no #root element');

createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
