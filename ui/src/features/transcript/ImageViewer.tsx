import { Overlay } from './Overlay';

/** A picture at full size over the page, never in a window of its own. */
export function ImageViewer({ address, onClose }: { address: string; onClose: () => void }) {
  return (
    <Overlay label="Full size image" onClose={onClose} boxClass="max-h-[90vh] max-w-[90vw] overflow-auto p-2">
      <img src={address} alt="Attached at full size" />
    </Overlay>
  );
}
