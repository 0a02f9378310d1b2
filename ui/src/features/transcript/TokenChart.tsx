import { memo, useMemo } from 'react';
import {
  Bar,
  ComposedChart,
  Legend,
  Line,
  ReferenceLine,
  ResponsiveContainer,
  Tooltip,
  XAxis,
  YAxis,
} from 'recharts';
import { axisTicks, cachedTokenSummary, CONTEXT_WINDOW, type ChartBar, gaugeColour, gaugePercent, tickLabel } from './tokens';
import type { DisplayItem } from './types';
import { useWide } from './use-wide';

const INPUT = '#0891b2';
const OUTPUT = '#a855f7';
const CACHE = '#f59e0b';
const HEIGHT = 120;
const RED_LINE_FROM = 150_000;

const AXIS = { tickFormatter: tickLabel, width: 40, tick: { fontSize: 10 } };
const thousands = (n: number) => `${Math.round(n / 1_000)}k`;
const grouped = (n: number) => n.toLocaleString('en-US');

function ChartTooltip({ active, payload }: { active?: boolean; payload?: readonly { payload?: ChartBar }[] }) {
  const row = payload?.[0]?.payload;
  if (!active || !row) return null;
  return (
    <div className="bg-base-100 border-base-300 rounded border p-2 text-xs shadow">
      <div className="font-semibold">
        {row.through > row.index ? `Messages ${row.index + 1}–${row.through + 1}` : `Message ${row.index + 1}`}
      </div>
      <div>Input: {grouped(row.input)}</div>
      <div>Output: {grouped(row.output)}</div>
      {row.carried > 0 && <div>Cached Context: {grouped(row.carried)}</div>}
    </div>
  );
}

function Gauge({ cached }: { cached: number }) {
  const colour = gaugeColour(cached);
  return (
    <div className="flex flex-col items-center gap-1" title="Cached Context">
      <div className="bg-base-300 relative w-4 overflow-hidden rounded" style={{ height: HEIGHT }}>
        <div className="absolute bottom-0 w-full" style={{ height: `${gaugePercent(cached)}%`, background: colour }} />
        <div className="bg-base-content/20 absolute w-full" style={{ bottom: '50%', height: 1 }} />
        <div className="bg-base-content/20 absolute w-full" style={{ bottom: '75%', height: 1 }} />
      </div>
      <span className="text-xs">{thousands(cached)}</span>
    </div>
  );
}

function NarrowGauge({ cached }: { cached: number }) {
  const percent = gaugePercent(cached);
  return (
    <div className="text-xs">
      <div className="flex justify-between">
        <span>Cached Context</span>
        <span>
          {thousands(cached)} / 200k ({Math.round(percent)}%)
        </span>
      </div>
      <div className="bg-base-300 relative mt-1 h-2 overflow-hidden rounded">
        <div className="h-full" style={{ width: `${percent}%`, background: gaugeColour(cached) }} />
        <div className="bg-base-content/20 absolute top-0 h-full" style={{ left: '50%', width: 1 }} />
        <div className="bg-base-content/20 absolute top-0 h-full" style={{ left: '75%', width: 1 }} />
      </div>
      <div className="text-base-content/60 relative mt-0.5 h-4">
        <span className="absolute left-0">0k</span>
        <span className="absolute left-1/2 -translate-x-1/2">100k</span>
        <span className="absolute left-3/4 -translate-x-1/2">150k</span>
        <span className="absolute right-0">200k</span>
      </div>
    </div>
  );
}

// A bounded number of bars from a summary made once per read; drawn again only when the items
// change, not on every flash step.
export const TokenChart = memo(function TokenChart({
  items,
  onMessageClick,
}: {
  items: DisplayItem[];
  onMessageClick: (messageId: string) => void;
}) {
  const wide = useWide();
  const { bars, current, stretched, maxTotal, maxCarried } = useMemo(() => cachedTokenSummary(items), [items]);
  // Narrow windows draw only the gauge: with no cached context there is nothing to show.
  if (maxTotal === 0 || (!wide && current === 0)) return null;

  const leftTicks = axisTicks(maxTotal);
  const rightTicks = maxCarried > RED_LINE_FROM ? axisTicks(Math.max(maxCarried, CONTEXT_WINDOW)) : axisTicks(maxCarried);
  const onBar = (entry: { payload?: ChartBar }) => entry.payload && onMessageClick(entry.payload.messageId);

  return (
    <div className="card bg-base-100 mb-4 shadow-sm">
      <div className="card-body gap-2 p-4">
        <div>
          <h3 className="text-sm font-semibold">Token Usage</h3>
          <p className="text-base-content/60 text-xs">
            {stretched ? 'Tokens per stretch of messages and cumulative cache context' : 'Per-message tokens and cumulative cache context'}
          </p>
        </div>
        {wide ? (
          <div className="flex items-start gap-3">
            <div className="min-w-0 flex-1" style={{ height: HEIGHT + 30 }}>
              <ResponsiveContainer width="100%" height="100%">
                <ComposedChart data={bars} barCategoryGap="1%" margin={{ top: 4, right: 4, bottom: 0, left: 0 }}>
                  <XAxis dataKey="index" hide />
                  <YAxis
                    yAxisId="tokens"
                    ticks={leftTicks}
                    domain={[0, leftTicks.at(-1)!]}
                    {...AXIS}
                  />
                  {maxCarried > 0 && (
                    <YAxis
                      yAxisId="cache"
                      orientation="right"
                      ticks={rightTicks}
                      domain={[0, rightTicks.at(-1)!]}
                      {...AXIS}
                    />
                  )}
                  <Tooltip content={ChartTooltip} />
                  <Legend wrapperStyle={{ fontSize: 11 }} />
                  <Bar yAxisId="tokens" dataKey="input" name="Input" stackId="t" fill={INPUT} isAnimationActive={false} onClick={onBar} cursor="pointer" maxBarSize={48} />
                  <Bar yAxisId="tokens" dataKey="output" name="Output" stackId="t" fill={OUTPUT} isAnimationActive={false} onClick={onBar} cursor="pointer" maxBarSize={48} />
                  {maxCarried > 0 && (
                    <Line
                      yAxisId="cache"
                      type="monotone"
                      dataKey="carried"
                      name="Cached Context"
                      stroke={CACHE}
                      strokeWidth={2}
                      dot={false}
                      isAnimationActive={false}
                    />
                  )}
                  {maxCarried > RED_LINE_FROM && (
                    <ReferenceLine yAxisId="cache" y={CONTEXT_WINDOW} stroke="#EF4444" strokeDasharray="4 4" label={{ value: '200k', fontSize: 10 }} />
                  )}
                </ComposedChart>
              </ResponsiveContainer>
            </div>
            {current > 0 && <Gauge cached={current} />}
          </div>
        ) : (
          current > 0 && <NarrowGauge cached={current} />
        )}
      </div>
    </div>
  );
});
