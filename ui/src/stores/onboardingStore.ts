import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';

export const TOUR_STEP_COUNT = 15;

interface OnboardingState {
  hasCompletedTour: boolean;
  isTourRunning: boolean;
  currentStepIndex: number;
  startTour: () => void;
  stopTour: () => void;
  completeTour: () => void;
  resetTour: () => void;
  setStepIndex: (index: number) => void;
}

export const useOnboardingStore = create<OnboardingState>()(
  persist(
    (set) => ({
      hasCompletedTour: false,
      isTourRunning: false,
      currentStepIndex: 0,
      startTour: () => set({ isTourRunning: true }),
      stopTour: () => set({ isTourRunning: false }),
      completeTour: () => set({ hasCompletedTour: true, isTourRunning: false, currentStepIndex: 0 }),
      resetTour: () => set({ hasCompletedTour: false, currentStepIndex: 0, isTourRunning: true }),
      setStepIndex: (currentStepIndex) => set({ currentStepIndex }),
    }),
    {
      name: 'tessaroke-onboarding-storage',
      version: 0,
      storage: createJSONStorage(() => localStorage),
      partialize: ({ hasCompletedTour, isTourRunning, currentStepIndex }) => ({
        hasCompletedTour,
        isTourRunning,
        currentStepIndex,
      }),
    },
  ),
);
