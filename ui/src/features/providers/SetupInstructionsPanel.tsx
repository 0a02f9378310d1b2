import { ChevronDown, ChevronUp, Lightbulb } from 'lucide-react';
import { useState } from 'react';
import { MarkdownView } from '../../components/MarkdownView';

interface Props {
  content: string;
  isProviderInstalled: boolean;
  providerName: string;
}

// The guide's typography, in the page's scale.
const GUIDE_TEXT = [
  '[&_h1]:mb-2 [&_h1]:text-lg [&_h1]:font-bold',
  '[&_h2]:mt-3 [&_h2]:mb-2 [&_h2]:text-base [&_h2]:font-semibold',
  '[&_h3]:mt-2 [&_h3]:mb-1 [&_h3]:text-sm [&_h3]:font-semibold',
  '[&_p]:my-2 [&_p]:text-sm',
  '[&_code]:rounded [&_code]:bg-base-300 [&_code]:px-1 [&_code]:text-xs',
  '[&_pre]:my-2 [&_pre]:overflow-x-auto [&_pre]:rounded [&_pre]:bg-base-300 [&_pre]:p-3 [&_pre_code]:bg-transparent [&_pre_code]:p-0',
  '[&_ul]:list-disc [&_ul]:pl-5 [&_ol]:list-decimal [&_ol]:pl-5 [&_li]:text-sm',
  '[&_blockquote]:border-l-4 [&_blockquote]:border-warning [&_blockquote]:bg-warning/10 [&_blockquote]:pl-3 [&_blockquote]:italic',
  '[&_a]:link [&_a]:link-primary',
].join(' ');

export function SetupInstructionsPanel({ content, isProviderInstalled, providerName }: Props) {
  // Open while the tool is not there: that is when the guide is needed. The folder check may
  // answer after the guide is drawn, so until the user opens or closes it, it follows the check.
  const [toggled, setToggled] = useState<boolean | null>(null);
  const expanded = toggled ?? !isProviderInstalled;
  if (!content) return null;
  const Chevron = expanded ? ChevronUp : ChevronDown;
  return (
    <div className="rounded-box border border-info/30 bg-info/10">
      <button
        type="button"
        className="flex w-full items-center justify-between gap-2 p-3 text-left font-medium"
        aria-expanded={expanded}
        onClick={() => setToggled(!expanded)}
      >
        <span className="flex items-center gap-2">
          <Lightbulb className="h-4 w-4 text-info" aria-hidden />
          {providerName} Setup Instructions
        </span>
        <Chevron className="h-4 w-4" aria-hidden />
      </button>
      {expanded && (
        <div className="border-t border-info/20 px-4 py-3">
          <MarkdownView text={content} className={GUIDE_TEXT} />
        </div>
      )}
    </div>
  );
}
