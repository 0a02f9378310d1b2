import { Bot } from 'lucide-react';
import { type MouseEvent, type ReactNode, useState } from 'react';
import { BADGE, BORDER, TEXT } from './colours';
import { ContentBlocks } from './ContentBlocks';
import { DebugDialog } from './DebugDialog';
import { compactionLabel } from './timeline';
import type { DisplayItem, SingleItem } from './types';

export function TranscriptItem({ item, flash }: { item: SingleItem; flash?: 'strong' | 'light' }) {
  const [debug, setDebug] = useState(false);
  const meta = item.displayMetadata;
  const onIcon = (event: MouseEvent) => {
    if (event.shiftKey) setDebug(true);
  };
  const flashed = flash ? `ring-primary ring-2 ${flash === 'strong' ? 'bg-primary/20' : 'bg-primary/10'}` : 'bg-base-100';
  return (
    <div
      data-message-id={item.id}
      className={`card min-w-0 border-l-4 font-mono shadow-sm transition-colors ${BORDER[meta.borderColor]} ${flashed}`}
    >
      <div className="card-body gap-2 p-3">
        <div className="flex items-center gap-2 text-sm">
          <button
            type="button"
            title="Shift+Click to view raw JSONL"
            className={`badge badge-sm badge-outline cursor-help font-bold ${TEXT[meta.iconColor] ?? 'text-primary'}`}
            onClick={onIcon}
          >
            {meta.icon}
          </button>
          <span className="font-semibold">{meta.title}</span>
          {meta.badge && <span className={`badge badge-sm ${BADGE[meta.badge.color]}`}>{meta.badge.text}</span>}
        </div>
        <ContentBlocks blocks={item.contentBlocks} />
      </div>
      {debug && <DebugDialog item={item} onClose={() => setDebug(false)} />}
    </div>
  );
}

/** A compaction: a divider naming it, the summary the tool wrote folded under it. */
export function CompactionDivider({ item, flash }: { item: SingleItem; flash?: 'strong' | 'light' }) {
  const [open, setOpen] = useState(false);
  const compaction = item.compaction!;
  const summary = compaction.summary;
  const lit = flash ? `ring-primary rounded ring-2 ${flash === 'strong' ? 'bg-primary/20' : 'bg-primary/10'}` : '';
  return (
    <section data-message-id={item.id} aria-label={compactionLabel(compaction.facts)} className={`py-1 ${lit}`}>
      <div className="divider divider-accent my-0 text-sm">
        <span className="text-accent font-semibold">{compactionLabel(compaction.facts)}</span>
        {summary && (
          <button
            type="button"
            className="btn btn-ghost btn-xs"
            aria-expanded={open}
            onClick={() => setOpen(!open)}
          >
            {open ? 'Hide summary' : 'Show summary'}
          </button>
        )}
      </div>
      {summary && open && (
        <div data-message-id={summary.id} className="border-accent bg-base-100 rounded border-l-4 p-3 font-mono shadow-sm">
          <ContentBlocks blocks={summary.contentBlocks} />
        </div>
      )}
    </section>
  );
}

/** A sub-agent's work, set in from the main thread under the agent's name. */
function SidechainFrame({ agent, children }: { agent: string; children: ReactNode }) {
  return (
    <div data-sidechain={agent} className="border-secondary/40 ml-6 border-l-2 border-dashed pl-3">
      <div className="text-secondary mb-1 flex items-center gap-1 text-xs font-semibold">
        <Bot className="h-3.5 w-3.5" aria-hidden="true" />
        <span>Sub-agent · {agent}</span>
      </div>
      {children}
    </div>
  );
}

/** One single item, or a tool call beside its result. `flashId` lights the item of that id. */
export function TimelineItemView({ item, flashId, flash }: { item: DisplayItem; flashId?: string; flash?: 'strong' | 'light' }) {
  const lit = (single: SingleItem) => (flashId !== undefined && single.id === flashId ? flash : undefined);
  const drawn = drawItem(item, lit);
  const agent = (item.displayType === 'single' ? item : item.messages[0]).sidechain?.agent;
  return agent === undefined ? drawn : <SidechainFrame agent={agent}>{drawn}</SidechainFrame>;
}

function drawItem(item: DisplayItem, lit: (single: SingleItem) => 'strong' | 'light' | undefined) {
  if (item.displayType === 'single') {
    if (item.compaction) {
      const summaryLit = item.compaction.summary ? lit(item.compaction.summary) : undefined;
      return <CompactionDivider item={item} flash={lit(item) ?? summaryLit} />;
    }
    return <TranscriptItem item={item} flash={lit(item)} />;
  }
  return (
    <div data-group-id={item.id} className="grid grid-cols-1 gap-2 md:grid-cols-2">
      <TranscriptItem item={item.messages[0]} flash={lit(item.messages[0])} />
      <TranscriptItem item={item.messages[1]} flash={lit(item.messages[1])} />
    </div>
  );
}
