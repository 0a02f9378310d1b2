import { configure } from '@testing-library/react';

// Eight builds share this machine: a screen may take a while to settle, so waits are generous.
configure({ asyncUtilTimeout: 5_000 });
