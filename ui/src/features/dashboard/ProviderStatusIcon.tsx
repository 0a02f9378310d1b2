import { ChartColumn, CircleAlert, CircleX, CloudUpload, Monitor, type LucideIcon } from 'lucide-react';
import type { ProviderStatus } from './status';

interface StatusLook {
  Icon: LucideIcon;
  colour: string;
  label: string;
  tooltip: string;
}

const LOOKS: Record<ProviderStatus, StatusLook> = {
  'not-installed': {
    Icon: CircleAlert,
    colour: 'text-base-content/30',
    label: 'Provider is not installed',
    tooltip: 'Not Installed - Provider directory not found',
  },
  disabled: {
    Icon: CircleX,
    colour: 'text-base-content/30',
    label: 'Provider is disabled',
    tooltip: 'Disabled - Provider is turned off',
  },
  'local-only': {
    Icon: Monitor,
    colour: 'text-info',
    label: 'Provider is processing locally only',
    tooltip: 'Local Only - Sessions stored locally, no cloud sync',
  },
  'metrics-only': {
    Icon: ChartColumn,
    colour: 'text-warning',
    label: 'Provider is collecting metrics only',
    tooltip: 'Metrics Only - Only metrics synced, transcripts stay local',
  },
  'full-sync': {
    Icon: CloudUpload,
    colour: 'text-success',
    label: 'Provider has full synchronization enabled',
    tooltip: 'Full Sync - Complete session data synced to cloud',
  },
};

const UNKNOWN: StatusLook = { Icon: CircleX, colour: 'text-base-content/30', label: 'Provider status', tooltip: 'Unknown status' };

export const statusLook = (status: string): StatusLook =>
  Object.hasOwn(LOOKS, status) ? LOOKS[status as ProviderStatus] : UNKNOWN;

export const iconSize = (size: number) => Math.min(48, Math.max(12, size));

export function ProviderStatusIcon({
  status,
  size = 20,
  showTooltip = true,
  className = '',
  ariaLabel,
}: {
  status: ProviderStatus | string;
  size?: number;
  showTooltip?: boolean;
  className?: string;
  ariaLabel?: string;
}) {
  const look = statusLook(status);
  const px = iconSize(size);
  const icon = (
    <span
      role="img"
      tabIndex={0}
      aria-label={ariaLabel ?? look.label}
      className={`inline-flex items-center justify-center ${look.colour}`}
      style={{ width: px, height: px }}
    >
      <look.Icon width={px} height={px} strokeWidth={2.25} aria-hidden />
    </span>
  );
  if (!showTooltip) return <span className={className}>{icon}</span>;
  return (
    <span className={`tooltip tooltip-left ${className}`} data-tip={look.tooltip}>
      {icon}
    </span>
  );
}
