import { TriangleAlert } from 'lucide-react';
import type { ReactNode } from 'react';
import { useLocation } from 'react-router-dom';
import { BACKEND_DOWN, TOKEN_NEEDED } from '../shell';
import { Header } from './Header';
import { isFullWidth } from './navigation';
import { Sidebar } from './Sidebar';
import { useBackendState } from './useBackendState';

export function Layout({ children }: { children: ReactNode }) {
  const { pathname, search } = useLocation();
  const backend = useBackendState();
  return (
    <div className="flex h-screen flex-col overflow-hidden">
      <Header />
      {backend !== 'connected' && (
        <div role="alert" className="alert alert-warning shrink-0 rounded-none border-x-0 border-t-0 py-2 text-sm">
          <TriangleAlert className="h-5 w-5 shrink-0" aria-hidden />
          <span>{backend === 'stopped' ? BACKEND_DOWN : TOKEN_NEEDED}</span>
        </div>
      )}
      <div className="flex min-h-0 flex-1">
        <Sidebar />
        <main className="main-gradient flex-1 overflow-y-auto p-6">
          <div className={isFullWidth(pathname, search) ? 'w-full' : 'mx-auto w-full max-w-[80rem]'}>{children}</div>
        </main>
      </div>
    </div>
  );
}
