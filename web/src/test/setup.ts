// Bounds for the unit tests' waits. They bound a hang, not a speed: on a
// loaded two-core machine a jsdom screen can take seconds to draw, and the
// library defaults (1 s for findBy/waitFor, 5 s per test) then fail tests
// that are right.
import { configure } from "@testing-library/dom";

configure({ asyncUtilTimeout: 15_000 });
