import { configure } from "@testing-library/react";

// waitFor() and the findBy queries wait until what they look for is there; their bound (1 s by
// default) is only the limit on a hang. On a loaded machine a render, a click or a fake reply can take
// longer than a second to come through, so the limit is well above that and below the test's own.
configure({ asyncUtilTimeout: 30_000 });
