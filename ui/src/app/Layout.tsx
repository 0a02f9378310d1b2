import type { ReactNode } from 'react';
import { useLocation } from 'react-router-dom';
import { Header } from './Header';
import { isFullWidth } from './navigation';
import { Sidebar } from './Sidebar';

export function Layout({ children }: { children: ReactNode }) {
  const { pathname, search } = useLocation();
  return (
    <div className="flex h-screen flex-col overflow-hidden">
      <Header />
      <div className="flex h-[calc(100vh-3rem)]">
        <Sidebar />
        <main className="main-gradient flex-1 overflow-y-auto p-6">
          <div className={isFullWidth(pathname, search) ? 'w-full' : 'mx-auto w-full max-w-[80rem]'}>{children}</div>
        </main>
      </div>
    </div>
  );
}
