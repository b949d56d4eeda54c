// Every screen with 5,000-character names at 1400 x 900: the composer, the
// tab bar and every control stay inside the window, the names are cut with
// their whole text as a tooltip; a screenshot of each screen.
import { longWorld, walkDialogs, walkScreens } from "../long-names.mjs";
import { assert, noPageErrors } from "../support.mjs";

export const name = "long names at 1400 x 900: every screen and the dialogs stay in the window";

export async function run(ctx) {
  const world = await longWorld(ctx);
  const size = [1400, 900];
  const page = await ctx.newPage({ viewport: { width: 1400, height: 900 } });
  const failures = [...(await walkScreens(ctx, page, world, size)), ...(await walkDialogs(ctx, page, world, size))];
  assert(failures.length === 0, `out of the window:\n  ${failures.join("\n  ")}`);
  noPageErrors(page);
}
