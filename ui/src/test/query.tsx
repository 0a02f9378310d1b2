import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { MemoryRouter } from 'react-router-dom';

/** A fresh cache that does not retry, and a wrapper that provides it (and a router, for links). */
export function queryWrapper({ router = false } = {}) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>{router ? <MemoryRouter>{children}</MemoryRouter> : children}</QueryClientProvider>
  );
  return { client, wrapper };
}
