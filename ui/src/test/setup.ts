import { configure } from '@testing-library/react';

// A loaded machine can take seconds to settle a screen (a lazily loaded renderer, a worker), so waits are generous.
configure({ asyncUtilTimeout: 10_000 });
