Promise.reject(new Error("expected rejection"));
