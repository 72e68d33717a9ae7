// Legacy cone-beam forward projection: one ray per target pixel, from the near to the far plane of the
// frame's frustum ("matInv" maps the pixel's clip coordinates to volume coordinates in mm), clipped to
// the volume box ("vbox" centred on "vofs"), integrated with the midpoint rule in steps of at most half a
// voxel along x. Samples below "minVal" count as nothing. The result is the line integral in mm times
// "scale"; DETVAL turns it into the detector value i0 · exp(−attScale · integral), DIFF into the
// measured value minus the rendered one (MULT: their ratio), MASK and a mask include zero the pixels they
// leave out. METAL leaves samples at or above "metalThreshold" out of the integral; METAL_MASK_ONLY writes
// 1 where a ray met such a sample, else 0. FANBEAM renders every row along the central row's ray, moved
// vertically by the row's share of the fan height ("yScaleFarPlane").
// This variant adds a second volume ("vol2", box "vbox2" on the same centre), sampled at the same
// points.
in vec2 ndc;
out vec4 fragColor;

uniform sampler3D vol;
uniform mat4 matInv;
uniform float minVal;
uniform vec3 vbox;
uniform vec3 vofs;
uniform float step;
uniform float scale;
#ifdef DETVAL
uniform float attScale;
uniform float i0;
#endif
#ifdef DIFF
uniform sampler2D proj;
#endif
#ifdef MASK
uniform sampler2D mask;
#endif
#ifdef METAL
uniform float metalThreshold;
#endif
#ifdef FANBEAM
uniform float yScaleFarPlane;
#endif
uniform sampler3D vol2;
uniform vec3 vbox2;
uniform float stepRatio;

vec3 unproject(vec2 clip, float depth)
{
	vec4 p = matInv * vec4(clip, depth, 1.0);
	return p.xyz / p.w;
}

// Parameters (t0, t1) of the part of a + t (b − a), t in [0, 1], inside the box [lo, hi].
vec2 clipToBox(vec3 a, vec3 b, vec3 lo, vec3 hi)
{
	vec3 d = b - a;
	float t0 = 0.0;
	float t1 = 1.0;
	for (int k = 0; k < 3; ++k)
	{
		if (abs(d[k]) < 1e-12)
		{
			if (a[k] < lo[k] || a[k] > hi[k])
				return vec2(1.0, 0.0);
			continue;
		}
		float ta = (lo[k] - a[k]) / d[k];
		float tb = (hi[k] - a[k]) / d[k];
		t0 = max(t0, min(ta, tb));
		t1 = min(t1, max(ta, tb));
	}
	return vec2(t0, t1);
}

bool metalHit = false;

float sampleVolume(vec3 p)
{
	float v = texture(vol, (p - vofs) / vbox + 0.5).r;
#ifdef METAL
	if (v >= metalThreshold)
	{
		metalHit = true;
		return 0.0;
	}
#endif
	float sum = max(v - minVal, 0.0);
	vec3 tc2 = (p - vofs) / vbox2 + 0.5;
	if (all(greaterThanEqual(tc2, vec3(0.0))) && all(lessThanEqual(tc2, vec3(1.0))))
		sum += max(texture(vol2, tc2).r - minVal, 0.0);
	return sum;
}

void main()
{
	vec2 pixelTc = ndc * 0.5 + 0.5;
#ifdef FANBEAM
	vec3 up = unproject(vec2(0.0, 1.0), 1.0) - unproject(vec2(0.0, 0.0), 1.0);
	vec3 shift = ndc.y * yScaleFarPlane * up;
	vec3 a = unproject(vec2(ndc.x, 0.0), -1.0) + shift;
	vec3 b = unproject(vec2(ndc.x, 0.0), 1.0) + shift;
#else
	vec3 a = unproject(ndc, -1.0);
	vec3 b = unproject(ndc, 1.0);
#endif
	vec2 range = clipToBox(a, b, vofs - 0.5 * vbox, vofs + 0.5 * vbox);
	float integral = 0.0;
	if (range.y > range.x)
	{
		float len = length(b - a) * (range.y - range.x);
		float maxStep = max(0.5 * vbox.x * step, 1e-6);
		int n = clamp(int(ceil(len / maxStep)), 1, 16384);
		float h = len / float(n);
		vec3 dir = normalize(b - a);
		vec3 start = a + (b - a) * range.x;
		for (int i = 0; i < n; ++i)
			integral += sampleVolume(start + dir * ((float(i) + 0.5) * h));
		integral *= h;
	}
	float value = integral * scale;
#ifdef DETVAL
	value = i0 * exp(-attScale * value);
#endif
#ifdef METAL_MASK_ONLY
	value = metalHit ? 1.0 : 0.0;
#endif
#ifdef DIFF
	float measured = texture(proj, pixelTc).r;
#ifdef MULT
	value = value != 0.0 ? measured / value : 0.0;
#else
	value = measured - value;
#endif
#endif
#ifdef MASK
	if (texture(mask, pixelTc).r <= 0.0)
		value = 0.0;
#endif
#ifdef INCLUDE_mask
	if (mask_maskValue(vec3(pixelTc, 0.5)) == 0.0)
		value = 0.0;
#endif
	fragColor = vec4(value);
}
