import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { metricsRecord } from './metrics-record';
import { MetricsView } from './MetricsView';

afterEach(cleanup);

const tileValue = (label: string) => screen.getByText(label).previousElementSibling?.textContent;

describe('MetricsView', () => {
  it('a context use of 0 is no reading; missing error counts show as 0', () => {
    const metrics = metricsRecord({ created_at: 1, total_input_tokens: 5000, context_utilization_percent: 0, error_count: 0 });
    render(<MetricsView metrics={metrics} loading={false} />);
    expect(tileValue('Context Usage')).toBe('N/A');
    expect(tileValue('Fatal Errors')).toBe('0');
    expect(screen.getByText('Fatal Errors').previousElementSibling?.className).toContain('text-success');
    expect(screen.queryByText('Usage Efficiency')).toBeNull();
    expect(screen.queryByText('AI Assessment')).toBeNull();
  });

  it('shows the cached input beside the total input, which keeps its own count', () => {
    const metrics = metricsRecord({
      created_at: 1,
      total_input_tokens: 12_286,
      total_cache_read: 6126,
      total_output_tokens: 1698,
      context_length: 18_412,
      context_window_size: 200_000,
      context_utilization_percent: 9.206,
    });
    render(<MetricsView metrics={metrics} loading={false} />);
    expect(tileValue('Total Input Tokens')).toBe('12,286');
    expect(tileValue('Cached Input Tokens')).toBe('6,126');
    expect(tileValue('Current Context')).toBe('18,412 tokens');
    expect(tileValue('Context Usage')).toBe('9.2%');
  });

  it('without a record and without a process action it explains metrics-only sessions', () => {
    render(<MetricsView metrics={null} loading={false} />);
    expect(screen.getByText('No Metrics Available')).toBeTruthy();
    expect(screen.getByText(/does not have a transcript file/)).toBeTruthy();
    expect(screen.queryByRole('button')).toBeNull();
  });

  it('a score of exactly 60 is good, in the warning colour', () => {
    render(<MetricsView metrics={metricsRecord({ created_at: 1 })} loading={false} aiQualityScore={60} />);
    expect(screen.getByText('Good session quality').className).toContain('text-warning');
    expect(screen.getByText('60%')).toBeTruthy();
  });
});
