import { memo, type MouseEvent, useLayoutEffect, useMemo, useState } from 'react';
import {
  axisTicks,
  cachedTokenSummary,
  CONTEXT_WINDOW,
  type ChartBar,
  gaugeColour,
  gaugePercent,
  monotonePath,
  tickLabel,
  type TokenSummary,
} from './tokens';
import type { DisplayItem } from './types';
import { useWide } from './use-wide';

const INPUT = '#0891b2';
const OUTPUT = '#a855f7';
const CACHE = '#f59e0b';
const HEIGHT = 120;
const RED_LINE_FROM = 150_000;

// The drawing's frame: axes of this width on both sides, the legend below the bars.
const AXIS_WIDTH = 40;
const PLOT_TOP = 9;
const PLOT_BOTTOM = HEIGHT + 15;
const LEGEND_Y = HEIGHT + 24;
const MIN_TICK_GAP = 20;
// The gap on each side of a bar, as a share of its slot, and the widest a bar is drawn.
const BAR_GAP = 0.01;
const MAX_BAR_WIDTH = 48;
const thousands = (n: number) => `${Math.round(n / 1_000)}k`;
const grouped = (n: number) => n.toLocaleString('en-US');

function ChartTooltip({ row, left }: { row: ChartBar; left: number }) {
  return (
    <div
      className="bg-base-100 border-base-300 pointer-events-none absolute top-0 z-10 rounded border p-2 text-xs whitespace-nowrap shadow"
      style={{ left }}
    >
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

/** The width `element` is laid out at, followed as it changes. */
function useWidth(box: HTMLElement | null): number {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    if (!box) return;
    setWidth(box.clientWidth);
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setWidth(box.clientWidth));
    observer.observe(box);
    return () => observer.disconnect();
  }, [box]);
  return width;
}

function Axis({ ticks, scale, x, side }: { ticks: number[]; scale: (value: number) => number; x: number; side: 'left' | 'right' }) {
  const out = side === 'left' ? -6 : 6;
  // Labels closer than this would run into each other: every so many is shown, the top one always.
  const spacing = (PLOT_BOTTOM - PLOT_TOP) / Math.max(1, ticks.length - 1);
  const every = Math.ceil(MIN_TICK_GAP / spacing);
  const shown = ticks.filter((_, i) => (ticks.length - 1 - i) % every === 0);
  return (
    <g className="fill-current" fontSize={10}>
      <line x1={x} x2={x} y1={PLOT_TOP} y2={PLOT_BOTTOM} stroke="currentColor" />
      {shown.map((tick) => (
        <g key={tick}>
          <line x1={x} x2={x + out} y1={scale(tick)} y2={scale(tick)} stroke="currentColor" />
          <text x={x + out * 1.4} y={scale(tick)} dy="0.35em" textAnchor={side === 'left' ? 'end' : 'start'} stroke="none">
            {tickLabel(tick)}
          </text>
        </g>
      ))}
    </g>
  );
}

function LegendEntry({ x, colour, label, line }: { x: number; colour: string; label: string; line?: boolean }) {
  return (
    <g transform={`translate(${x} ${LEGEND_Y})`}>
      {line ? (
        <>
          <line x1={0} x2={12} y1={0} y2={0} stroke={colour} strokeWidth={2} />
          <circle cx={6} cy={0} r={2.5} fill="none" stroke={colour} strokeWidth={1.5} className="fill-base-100" />
        </>
      ) : (
        <rect x={1} y={-5} width={10} height={10} fill={colour} />
      )}
      <text x={16} y={0} dy="0.35em" fontSize={11} fill={colour}>
        {label}
      </text>
    </g>
  );
}

/** The bars, the cached context's line and the axes, drawn into `width` pixels. */
function Bars({
  bars,
  width,
  maxTotal,
  maxCarried,
  onMessageClick,
}: {
  bars: ChartBar[];
  width: number;
  maxTotal: number;
  maxCarried: number;
  onMessageClick: (messageId: string) => void;
}) {
  const [hover, setHover] = useState<number | null>(null);
  const leftTicks = axisTicks(maxTotal);
  const rightTicks = maxCarried > RED_LINE_FROM ? axisTicks(Math.max(maxCarried, CONTEXT_WINDOW)) : axisTicks(maxCarried);
  const left = AXIS_WIDTH;
  const right = width - (maxCarried > 0 ? AXIS_WIDTH : 4);
  const slot = Math.max(0, right - left) / Math.max(1, bars.length);
  const barWidth = Math.min(MAX_BAR_WIDTH, slot * (1 - 2 * BAR_GAP));
  const scaleOf = (top: number) => (value: number) => PLOT_BOTTOM - (value / (top || 1)) * (PLOT_BOTTOM - PLOT_TOP);
  const tokensY = scaleOf(leftTicks.at(-1)!);
  const cacheY = scaleOf(rightTicks.at(-1)!);
  const centre = (index: number) => left + slot * index + slot / 2;
  const line = maxCarried > 0 ? monotonePath(bars.map((bar, i) => [centre(i), cacheY(bar.carried)] as const)) : '';

  const barAt = (event: MouseEvent<SVGElement>) => {
    const mark = (event.target as Element).closest('[data-bar]');
    if (mark) return Number(mark.getAttribute('data-bar'));
    const x = event.clientX - event.currentTarget.getBoundingClientRect().left;
    const index = Math.floor((x - left) / (slot || 1));
    return index >= 0 && index < bars.length ? index : null;
  };
  const hovered = hover === null ? null : bars[hover];
  const legend = [
    ...(maxCarried > 0 ? [{ colour: CACHE, label: 'Cached Context', line: true, width: 105 }] : []),
    { colour: INPUT, label: 'Input', line: false, width: 51 },
    { colour: OUTPUT, label: 'Output', line: false, width: 60 },
  ];
  let legendX = (width - legend.reduce((sum, entry) => sum + entry.width, 0)) / 2;

  return (
    <div className="relative h-full w-full">
      <svg
        role="img"
        aria-label="Token usage"
        width={width}
        height={HEIGHT + 30}
        className="text-base-content/60 block"
        onMouseMove={(event) => setHover(barAt(event))}
        onMouseLeave={() => setHover(null)}
        onClick={(event) => {
          const index = barAt(event);
          if (index !== null) onMessageClick(bars[index]!.messageId);
        }}
      >
        {hover !== null && (
          <rect x={left + slot * hover} y={PLOT_TOP} width={slot} height={PLOT_BOTTOM - PLOT_TOP} className="fill-base-content/10" />
        )}
        <Axis ticks={leftTicks} scale={tokensY} x={left} side="left" />
        {maxCarried > 0 && <Axis ticks={rightTicks} scale={cacheY} x={right} side="right" />}
        <g className="cursor-pointer">
          {bars.map((bar, i) => {
            const x = centre(i) - barWidth / 2;
            const inputTop = tokensY(bar.input);
            return (
              <g key={bar.index} data-bar={i}>
                <rect x={x} y={inputTop} width={barWidth} height={PLOT_BOTTOM - inputTop} fill={INPUT} />
                <rect x={x} y={tokensY(bar.total)} width={barWidth} height={inputTop - tokensY(bar.total)} fill={OUTPUT} />
              </g>
            );
          })}
        </g>
        {line && <path d={line} fill="none" stroke={CACHE} strokeWidth={2} pointerEvents="none" />}
        {maxCarried > RED_LINE_FROM && (
          <g pointerEvents="none">
            <line x1={left} x2={right} y1={cacheY(CONTEXT_WINDOW)} y2={cacheY(CONTEXT_WINDOW)} stroke="#EF4444" strokeDasharray="4 4" />
            <text x={(left + right) / 2} y={cacheY(CONTEXT_WINDOW)} dy="0.35em" textAnchor="middle" fontSize={10} className="fill-current">
              200k
            </text>
          </g>
        )}
        {legend.map((entry) => {
          const x = legendX;
          legendX += entry.width;
          return <LegendEntry key={entry.label} x={x} colour={entry.colour} label={entry.label} line={entry.line} />;
        })}
      </svg>
      {hovered && <ChartTooltip row={hovered} left={Math.min(centre(hover!) + 10, Math.max(0, width - 170))} />}
    </div>
  );
}

// A bounded number of bars from a summary made once per read, drawn as plain shapes: a chart
// library's per-bar bookkeeping made its first drawing one long task. Drawn again only when the
// items change, not on every flash step.
export const TokenChart = memo(function TokenChart({
  items,
  summary = null,
  onMessageClick,
}: {
  items: DisplayItem[];
  /** The summary of the whole timeline, made elsewhere, while `items` are not all in yet. */
  summary?: TokenSummary | null;
  onMessageClick: (messageId: string) => void;
}) {
  const wide = useWide();
  const { bars, current, stretched, maxTotal, maxCarried } = useMemo(
    () => summary ?? cachedTokenSummary(items),
    [summary, items],
  );
  const [box, setBox] = useState<HTMLDivElement | null>(null);
  const width = useWidth(box);
  // Narrow windows draw only the gauge: with no cached context there is nothing to show.
  if (maxTotal === 0 || (!wide && current === 0)) return null;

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
            <div ref={setBox} className="min-w-0 flex-1" style={{ height: HEIGHT + 30 }}>
              {width > 0 && (
                <Bars bars={bars} width={width} maxTotal={maxTotal} maxCarried={maxCarried} onMessageClick={onMessageClick} />
              )}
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
