import { formatTileValue, tileTone, TONE_TEXT, type TileType } from './tiles';

export interface MetricTileProps {
  label: string;
  value: unknown;
  suffix?: string;
  type?: TileType;
  tooltip: string;
  metricId?: string;
}

export function MetricTile({ label, value, suffix, type = 'number', tooltip, metricId }: MetricTileProps) {
  const text = formatTileValue(value, type);
  const tone = tileTone(value, type, metricId);
  return (
    <div className="rounded-lg bg-base-200 p-3" title={tooltip}>
      <div className={`text-xl font-bold ${tone ? TONE_TEXT[tone] : 'text-base-content'}`}>
        {text}
        {suffix && text !== 'N/A' && <span className="ml-0.5 text-sm font-normal text-base-content/60">{suffix}</span>}
      </div>
      <div className="text-xs text-base-content/70">{label}</div>
    </div>
  );
}
