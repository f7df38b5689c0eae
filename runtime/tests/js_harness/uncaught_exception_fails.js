throw new Error("expected failure");
