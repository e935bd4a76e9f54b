// The ES module face of @ostrel/host/testing.
import testing from './index.js';

export const { frameStamp, TestPattern, tone } = testing;
export default testing;
