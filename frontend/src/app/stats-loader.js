// Loads the page-visit statistics script, when the build names a service.
// Inserted dynamically, so it loads asynchronously and holds up nothing.
(function () {
    var statistics = window.marlinSettings && window.marlinSettings.statistics;
    if (!statistics || !statistics.scriptUrl) {
        return;
    }
    var queueName = statistics.queueName || '_statsq';
    window[queueName] = window[queueName] || [];
    var script = document.createElement('script');
    script.src = statistics.scriptUrl;
    var firstScript = document.getElementsByTagName('script')[0];
    firstScript.parentNode.insertBefore(script, firstScript);
})();
