// Placeholder until the page is written: it only proves that the script runs.
document.documentElement.dataset.ready = "true";
