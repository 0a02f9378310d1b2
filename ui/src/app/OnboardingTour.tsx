import { useEffect, useRef } from 'react';
import { ACTIONS, EVENTS, Joyride, ORIGIN, type EventData, type TooltipRenderProps } from 'react-joyride';
import { useNavigate } from 'react-router-dom';
import { useTheme } from '../lib/theme';
import { TOUR_STEP_COUNT, useOnboardingStore } from '../stores/onboardingStore';
import { tourMove } from './tourMoves';
import { tourSteps } from './tourSteps';

const SCREEN_SETTLE_MS = 300;

/** The dimming leaves overflow styles behind; the page must scroll again once the tour is gone. */
function clearScrollLocks(): void {
  document.body.style.overflow = '';
  document.documentElement.style.overflow = '';
  const main = document.querySelector('main');
  if (main instanceof HTMLElement) main.style.overflow = '';
}

interface Handlers {
  next: () => void;
  back: () => void;
  end: () => void;
}

function tooltip(handlers: Handlers) {
  return function TourTooltip({ index, isLastStep, size, step, tooltipProps }: TooltipRenderProps) {
    return (
      <div
        {...tooltipProps}
        className="max-h-[calc(100vh-20px)] max-w-[min(28rem,calc(100vw-20px))] overflow-y-auto rounded-lg border-2 border-base-300 bg-base-200 p-5 text-base-content shadow-lg"
      >
        {step.title && <h3 className="mb-2 text-lg font-bold">{step.title}</h3>}
        <div>{step.content}</div>
        <div className="mt-4 flex items-center justify-between gap-2">
          <button type="button" className="btn btn-ghost btn-sm" onClick={handlers.end}>
            Skip Tour
          </button>
          <div className="flex gap-2">
            {index > 0 && (
              <button type="button" className="btn btn-ghost btn-sm" onClick={handlers.back}>
                Back
              </button>
            )}
            <button type="button" className="btn btn-primary btn-sm" onClick={isLastStep ? handlers.end : handlers.next}>
              {isLastStep ? 'Finish' : `Next (Step ${index + 1} of ${size})`}
            </button>
          </div>
        </div>
      </div>
    );
  };
}

export function OnboardingTour() {
  const navigate = useNavigate();
  const { theme } = useTheme();
  const { isTourRunning, currentStepIndex, setStepIndex, stopTour, completeTour } = useOnboardingStore();

  useEffect(() => {
    if (isTourRunning) return;
    const timer = setTimeout(clearScrollLocks, 100);
    return () => clearTimeout(timer);
  }, [isTourRunning]);

  // The spotlight follows its target's own size but not the page moving it: a screen whose parts
  // load after the step is shown (a setup guide above the target) would leave it off its mark.
  useEffect(() => {
    if (!isTourRunning || typeof ResizeObserver === 'undefined') return;
    const content = document.querySelector('main')?.firstElementChild;
    if (!content) return;
    const observer = new ResizeObserver(() => window.dispatchEvent(new Event('resize')));
    observer.observe(content);
    return () => observer.disconnect();
  }, [isTourRunning, currentStepIndex]);

  const move = (direction: 'next' | 'back') => {
    const { path, next } = tourMove(useOnboardingStore.getState().currentStepIndex, direction);
    if (path === undefined) return setStepIndex(next);
    navigate(path);
    setTimeout(() => setStepIndex(next), SCREEN_SETTLE_MS);
  };
  const handlers = useRef<Handlers>({ next: () => {}, back: () => {}, end: () => {} });
  handlers.current.next = () => move('next');
  handlers.current.back = () => move('back');
  handlers.current.end = () => {
    completeTour();
    setTimeout(clearScrollLocks, 50);
  };
  const Tooltip = useRef(
    tooltip({
      next: () => handlers.current.next(),
      back: () => handlers.current.back(),
      end: () => handlers.current.end(),
    }),
  ).current;

  const onEvent = (data: EventData) => {
    if (data.type === EVENTS.TARGET_NOT_FOUND) {
      console.warn('Tour target not found, advancing step');
      const next = data.index + 1;
      if (next >= TOUR_STEP_COUNT) handlers.current.end();
      else setStepIndex(next);
      return;
    }
    const closedBy = data.origin === ORIGIN.KEYBOARD || data.origin === ORIGIN.OVERLAY;
    if (data.action === ACTIONS.CLOSE && closedBy && useOnboardingStore.getState().isTourRunning) {
      stopTour();
      setTimeout(clearScrollLocks, 50);
    }
  };

  return (
    <Joyride
      steps={tourSteps}
      run={isTourRunning}
      stepIndex={currentStepIndex}
      continuous
      scrollToFirstStep
      onEvent={onEvent}
      tooltipComponent={Tooltip}
      // A target taller than the room left above and below it (a whole card in a small window)
      // would push the tooltip out of the window, and the page would scroll under the frame to
      // reach it: the tooltip is shifted back inside instead, over the target's edge.
      floatingOptions={{ shiftOptions: { crossAxis: true, padding: 10 } }}
      options={{
        zIndex: 10000,
        overlayColor: 'rgba(0, 0, 0, 0.5)',
        spotlightPadding: 4,
        spotlightRadius: 8,
        scrollOffset: 100,
        skipBeacon: true,
        blockTargetInteraction: true,
        dismissKeyAction: 'close',
        overlayClickAction: 'close',
        targetWaitTimeout: 1000,
        arrowSize: 8,
        arrowBase: 12,
        arrowColor: theme === 'tessaroke-dark' ? '#475569' : '#e2e8f0',
      }}
      styles={{ floater: { filter: 'drop-shadow(0 4px 6px rgba(0, 0, 0, 0.1))' } }}
    />
  );
}
