import QtQuick

// The program's own icons, drawn on a 24-unit grid and scaled to the item's size.
// `filled` selects the solid form of the icons that have an outline form too.
Canvas {
    id: icon

    property string name: "note"
    property color color: "#F4EFE4"
    property bool filled: false

    implicitWidth: 24
    implicitHeight: 24
    antialiasing: true

    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onFilledChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    function noteHead(ctx, x, y, solid) {
        ctx.beginPath();
        ctx.ellipse(x - 3.2, y - 2.6, 6.4, 5.2);
        if (solid)
            ctx.fill();
        else
            ctx.stroke();
    }

    function line(ctx, x1, y1, x2, y2) {
        ctx.beginPath();
        ctx.moveTo(x1, y1);
        ctx.lineTo(x2, y2);
        ctx.stroke();
    }

    function polygon(ctx, points) {
        ctx.beginPath();
        ctx.moveTo(points[0], points[1]);
        for (let i = 2; i < points.length; i += 2)
            ctx.lineTo(points[i], points[i + 1]);
        ctx.closePath();
    }

    function gearPath(ctx) {
        const teeth = 8;
        const outer = 10.5, inner = 8;
        ctx.beginPath();
        for (let i = 0; i < teeth * 4; ++i) {
            // Each tooth: rise, top, fall, root; quarter steps around the circle.
            const a = (i / (teeth * 4)) * 2 * Math.PI - Math.PI / 2;
            const r = (i % 4 === 1 || i % 4 === 2) ? outer : inner;
            const x = 12 + r * Math.cos(a), y = 12 + r * Math.sin(a);
            if (i === 0)
                ctx.moveTo(x, y);
            else
                ctx.lineTo(x, y);
        }
        ctx.closePath();
    }

    function arrowArc(ctx, start, end) {
        ctx.beginPath();
        ctx.arc(12, 12, 7.5, start, end, false);
        ctx.stroke();
        const ex = 12 + 7.5 * Math.cos(end), ey = 12 + 7.5 * Math.sin(end);
        // Head along the tangent at the arc's end.
        const tx = -Math.sin(end), ty = Math.cos(end);
        const nx = Math.cos(end), ny = Math.sin(end);
        polygon(ctx, [ex + tx * 3, ey + ty * 3, ex - nx * 3, ey - ny * 3, ex + nx * 3, ey + ny * 3]);
        ctx.fill();
    }

    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        ctx.save();
        ctx.scale(width / 24, height / 24);
        ctx.fillStyle = icon.color;
        ctx.strokeStyle = icon.color;
        ctx.lineWidth = 2;
        ctx.lineCap = "round";
        ctx.lineJoin = "round";

        switch (icon.name) {
        case "note":
            noteHead(ctx, 9, 17.5, true);
            ctx.fillRect(10.7, 4, 1.7, 13.5);
            polygon(ctx, [12.4, 4, 18.5, 6.5, 18.5, 9.5, 12.4, 7.4]);
            ctx.fill();
            break;
        case "queue":
            line(ctx, 3, 6, 15, 6);
            line(ctx, 3, 10.5, 15, 10.5);
            line(ctx, 3, 15, 10, 15);
            ctx.lineWidth = 1.6;
            noteHead(ctx, 15.5, 18, icon.filled);
            ctx.fillRect(17.6, 6, 1.6, 12);
            polygon(ctx, [19.2, 6, 22, 7.2, 22, 9.4, 19.2, 8.4]);
            ctx.fill();
            break;
        case "equalizer": {
            const bars = [[3, 11], [8, 5], [13, 8], [18, 14]];
            ctx.lineWidth = 1.5;
            for (const b of bars) {
                if (icon.filled)
                    ctx.fillRect(b[0], b[1], 3.5, 20 - b[1]);
                else
                    ctx.strokeRect(b[0] + 0.5, b[1] + 0.5, 2.5, 19 - b[1]);
            }
            break;
        }
        case "gear":
            gearPath(ctx);
            if (icon.filled) {
                ctx.moveTo(15.5, 12);
                ctx.arc(12, 12, 3.5, 0, 2 * Math.PI, true);
                ctx.fillRule = Qt.OddEvenFill;
                ctx.fill();
            } else {
                ctx.lineWidth = 1.6;
                ctx.stroke();
                ctx.beginPath();
                ctx.arc(12, 12, 3.5, 0, 2 * Math.PI, false);
                ctx.stroke();
            }
            break;
        case "sync":
            arrowArc(ctx, Math.PI * 0.95, Math.PI * 1.85);
            arrowArc(ctx, -Math.PI * 0.05, Math.PI * 0.85);
            break;
        case "skipPrevious":
            ctx.fillRect(5, 6, 2.2, 12);
            polygon(ctx, [19, 6, 19, 18, 8.5, 12]);
            ctx.fill();
            break;
        case "skipNext":
            ctx.fillRect(16.8, 6, 2.2, 12);
            polygon(ctx, [5, 6, 5, 18, 15.5, 12]);
            ctx.fill();
            break;
        case "play":
            polygon(ctx, [7, 4.5, 7, 19.5, 19.5, 12]);
            ctx.fill();
            break;
        case "pause":
            ctx.fillRect(6, 5, 4, 14);
            ctx.fillRect(14, 5, 4, 14);
            break;
        case "playCircle":
        case "pauseCircle":
            ctx.beginPath();
            ctx.arc(12, 12, 11, 0, 2 * Math.PI, false);
            ctx.fill();
            // The symbol is cut out of the disc so whatever lies behind shows through.
            ctx.globalCompositeOperation = "destination-out";
            if (icon.name === "playCircle") {
                polygon(ctx, [9.5, 7, 9.5, 17, 17, 12]);
                ctx.fill();
            } else {
                ctx.fillRect(8, 7, 2.8, 10);
                ctx.fillRect(13.2, 7, 2.8, 10);
            }
            break;
        case "plus":
            line(ctx, 12, 5, 12, 19);
            line(ctx, 5, 12, 19, 12);
            break;
        case "close":
            line(ctx, 6.5, 6.5, 17.5, 17.5);
            line(ctx, 17.5, 6.5, 6.5, 17.5);
            break;
        case "check":
            ctx.beginPath();
            ctx.moveTo(5, 12.5);
            ctx.lineTo(10, 17.5);
            ctx.lineTo(19, 7);
            ctx.stroke();
            break;
        case "warning":
            ctx.lineWidth = 1.8;
            polygon(ctx, [12, 3.5, 21.5, 20, 2.5, 20]);
            ctx.stroke();
            line(ctx, 12, 9.5, 12, 14);
            ctx.beginPath();
            ctx.arc(12, 17, 1.1, 0, 2 * Math.PI, false);
            ctx.fill();
            break;
        case "library":
            ctx.lineWidth = 1.6;
            // A stack of records behind a framed note.
            line(ctx, 3, 7, 3, 21);
            line(ctx, 3, 21, 17, 21);
            ctx.strokeRect(6.5, 2.5, 15, 15);
            noteHead(ctx, 12.5, 13, true);
            ctx.fillRect(14, 5.5, 1.5, 7.5);
            polygon(ctx, [15.5, 5.5, 19, 6.8, 19, 8.8, 15.5, 7.8]);
            ctx.fill();
            break;
        case "dragHandle":
            line(ctx, 5, 9, 19, 9);
            line(ctx, 5, 15, 19, 15);
            break;
        }
        ctx.restore();
    }
}
