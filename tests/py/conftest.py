"""The loop every test runs on: actor_testing picks it from QUORL_TEST_LOOP, also for a test
file that does not import it."""

import actor_testing  # noqa: F401
