import { Fragment, useState } from 'react';
import type { DateFilterOption, DateFilterValue } from './types';

export const DATE_FILTER_OPTIONS: [DateFilterOption, string][] = [
  ['all', 'All Time'],
  ['last24hrs', 'Last 24 hrs'],
  ['today', 'Today'],
  ['yesterday', 'Yesterday'],
  ['this-week', 'This Week'],
  ['last-week', 'Last Week'],
  ['range', 'Range'],
];

/** Today as a local calendar date, year-month-day. */
export function localToday(now = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

export function DateFilter({ value, onChange }: { value: DateFilterValue; onChange: (value: DateFilterValue) => void }) {
  // Dates typed before switching away come back when "Range" is chosen again.
  const [typed, setTyped] = useState(value.range);
  const range = value.range ?? typed;
  const report = (next: { from: string; to: string }) => {
    setTyped(next);
    onChange({ option: 'range', range: next });
  };
  return (
    <div className="flex flex-wrap items-center gap-2">
      <select
        className="select select-sm select-bordered w-auto"
        aria-label="Date filter"
        value={value.option}
        onChange={(event) => {
          const option = event.target.value as DateFilterOption;
          if (option !== 'range') onChange({ option });
          else report(range ?? { from: localToday(), to: localToday() });
        }}
      >
        {DATE_FILTER_OPTIONS.map(([option, label]) => (
          <option key={option} value={option}>
            {label}
          </option>
        ))}
      </select>
      {value.option === 'range' && range && (
        <span className="flex items-center gap-2 text-sm">
          {(['from', 'to'] as const).map((end) => (
            <Fragment key={end}>
              {end === 'to' && <span>to</span>}
              <input
                type="date"
                aria-label={end === 'from' ? 'From' : 'To'}
                className="input input-sm input-bordered w-auto"
                value={range[end]}
                onChange={(event) => report({ ...range, [end]: event.target.value })}
              />
            </Fragment>
          ))}
        </span>
      )}
    </div>
  );
}
