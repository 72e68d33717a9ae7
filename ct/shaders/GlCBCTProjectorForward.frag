// Cone-beam forward projection, one detector pixel per fragment.
//
// Discretisation: the value of a detector pixel is the line integral of the volume along the ray from the
// X-ray source to the pixel centre, in millimetres: the ray is clipped to the volume box and sampled once
// per slice of voxels across the axis along which it advances fastest (the slices are at most a voxel apart
// along the ray in every axis), at the slice's centre plane, where the interpolation along that axis is
// exact; each sample is weighted by the length of ray within its slice in mm. Only the part of the ray
// between source and detector counts.
//
// Input ("exprIn", the volume expression for the current volume image): each sample is the expression's
// value in original values at the sample's texture coordinates of the volume image, its image leaves read
// with the filtering the projector set on them (linear: trilinear interpolation, nearest: the voxel that
// holds the point) and clamped to the edge. Box size, step and spacing are those of the volume image.
//
// Geometry: _matInv maps the frame's normalised detector coordinates (clip space of the detector, x and y
// in [-1, 1] from the top-left corner, depth 1 on the detector surface) to the volume image's own
// coordinates (millimetres, origin at the volume centre). The source is the image of the clip-space point
// at infinity along the depth axis.
//
// Cylindrical detector (CYLINDRICAL_DETECTOR): the detector is a cylinder whose axis is parallel to the
// detector columns; all lengths are in units of the detector width W. It touches the flat detector plane
// along the column of the principal point, its axis lying on the source side at distance _radiiCurvature[k];
// _detVerRatios[k] is the source-to-detector distance. A curved pixel is addressed by its arc length from the
// tangent line (shifted by _offsetsCurvature[k].x) and by its height (shifted by _offsetsCurvature[k].y); its ray is
// the ray through the point where the source's line through the curved pixel meets the flat plane. Heights
// are converted between width units and texture units assuming square detector pixels.
//
// Frame atlas (FRAME_ATLAS): the draw computes NUMFRAMES frames of one size (_frameSize pixels) side by
// side in a 2-D atlas of _atlasColumns cells per row, cell k holding the frame of _matInv[k] (and of the
// k-th cylinder values); the projector copies the cells into the frames. A software renderer shares a draw
// among its threads by screen tiles, so more pixels per draw keep more of them busy. Without it the draw
// is one frame, k = 0.
//
// Accumulation (ACCUMULATE): the previous partial sum is read from _accum and added, so several volume
// images are summed without blending and without reading the texture being written.
//
// Deformation ("deformIn", the volume set's deformation): the volume is read at the displaced position of
// each sample, x -> x + u(x) in world coordinates (_volumeToWorld, _worldToVolume place the volume).
//
// Projection-side deformation ("deformOut", the inverse of the projection set's deformation): a projection
// set with a deformation u shows at detector point q the value its images hold at q + u(q). So each detector
// pixel is written with the ray integral through its position moved by the inverse, p -> p + v(p), in the
// world placement of the projection set's reference image (_detectorTextureToWorld, _detectorWorldToTexture);
// read through u, the set then shows the undeformed projection. Only the part of the displacement within
// the detector plane counts.
//
// Masks: where the volume's mask ("maskIn") leaves a voxel out its value counts as 0; detector pixels that
// the projection set's mask ("maskOut") leaves out receive 0.
//
// Update expression ("exprOut", last draw only): the finished sum is passed as the update's Variable and
// its value is stored instead.
//
// Output: original values v are stored as s = (v + _imgShift) * _imgScale; the texture holds s normalised
// with _typeShift and _typeScale, (s - _typeShift) / _typeScale (0 and 1 for float targets).

#ifndef GenericSampler
#define GenericSampler sampler3D
#endif

in vec3 texCoord;
out vec4 fragColor;

uniform vec2 _halfPixel;
uniform vec3 _vbox;
uniform float _step;
uniform vec3 _spacing;
uniform float _typeShift;
uniform float _typeScale;
uniform float _imgShift;
uniform float _imgScale;
#ifndef NUMFRAMES
#define NUMFRAMES 1
#endif
uniform mat4 _matInv[NUMFRAMES];

#ifdef CYLINDRICAL_DETECTOR
uniform vec2 _offsetsCurvature[NUMFRAMES];
uniform float _radiiCurvature[NUMFRAMES];
uniform float _detVerRatios[NUMFRAMES];
uniform vec2 _principalPoints[NUMFRAMES];
#endif

#ifdef FRAME_ATLAS
uniform ivec2 _frameSize;
uniform int _atlasColumns;

// The frame k of the draw that this atlas pixel belongs to; tc receives the pixel centre's texture
// coordinates within that frame.
int atlasCell(out vec2 tc)
{
	ivec2 f = ivec2(gl_FragCoord.xy);
	ivec2 cell = f / _frameSize;
	tc = (vec2(f - cell * _frameSize) + 0.5) / vec2(_frameSize);
	return cell.y * _atlasColumns + cell.x;
}
#endif

#ifdef ACCUMULATE
uniform sampler2D _accum;
#endif

#ifdef INCLUDE_deformIn
uniform mat4 _volumeToWorld;
uniform mat4 _worldToVolume;
#endif

#ifdef INCLUDE_deformOut
uniform mat4 _detectorTextureToWorld;
uniform mat4 _detectorWorldToTexture;

// Detector texture coordinates moved by the inverse projection deformation.
vec2 displaceDetector(vec2 tc)
{
	vec4 w = _detectorTextureToWorld * vec4(tc, 0.5, 1.0);
	vec3 world = w.xyz / w.w;
	vec4 t = _detectorWorldToTexture * vec4(world + deformOut_displacement(world), 1.0);
	return t.xy / t.w;
}
#endif

// The input's value; every draw has the "exprIn" include, only the prototype program is built without.
vec4 readInput(vec3 volumeCoord)
{
#ifdef INCLUDE_exprIn
	return exprIn_value(volumeCoord);
#else
	return vec4(0.0);
#endif
}

// The volume's value at texture coordinates of the volume image: moved by the volume deformation, 0 where
// the volume's mask leaves it out.
vec4 sampleVolume(vec3 volumeCoord)
{
#ifdef INCLUDE_deformIn
	vec3 p = (volumeCoord - 0.5) * _vbox;
	vec4 displaced = _worldToVolume * vec4(deformIn_displace((_volumeToWorld * vec4(p, 1.0)).xyz), 1.0);
	volumeCoord = displaced.xyz / displaced.w / _vbox + 0.5;
#endif
	vec4 value = readInput(volumeCoord);
#ifdef INCLUDE_maskIn
	if (maskIn_maskValue(volumeCoord, value) == 0.0)
		value = vec4(0.0);
#endif
	return value;
}

#ifdef CYLINDRICAL_DETECTOR
// Texture coordinates on the curved detector -> texture coordinates on the flat detector plane.
vec2 curvedToFlat(vec2 tc, int k)
{
	vec2 pp = 0.5 * (_principalPoints[k] + 1.0);
	float aspect = _halfPixel.x / _halfPixel.y; // detector height / width for square pixels
	float R = _radiiCurvature[k];
	float D = _detVerRatios[k];
	float a = tc.x - pp.x + _offsetsCurvature[k].x;
	float phi = a / R;
	float h = R * sin(phi);
	float depth = D - R * (1.0 - cos(phi));
	float scale = D / depth;
	float vc = (tc.y - pp.y) * aspect + _offsetsCurvature[k].y;
	return vec2(pp.x + h * scale, pp.y + vc * scale / aspect);
}
#endif

void main()
{
#ifdef FRAME_ATLAS
	vec2 pixel;
	int k = atlasCell(pixel);
	if (k >= NUMFRAMES)
	{
		fragColor = vec4(0.0);
		return;
	}
#else
	vec2 pixel = texCoord.xy;
	int k = 0;
#endif
	vec2 tc = pixel;
#ifdef INCLUDE_deformOut
	tc = displaceDetector(tc);
#endif
#ifdef CYLINDRICAL_DETECTOR
	tc = curvedToFlat(tc, k);
#endif
	vec4 d = _matInv[k] * vec4(2.0 * tc - 1.0, 1.0, 1.0);
	vec4 s = _matInv[k] * vec4(0.0, 0.0, 1.0, 0.0);
	vec3 detector = d.xyz / d.w;
	vec3 source = s.xyz / s.w;
	vec3 dir = detector - source;

	// Clip the segment source -> detector to the volume box.
	vec3 lo = -0.5 * _vbox;
	vec3 hi = 0.5 * _vbox;
	float t0 = 0.0;
	float t1 = 1.0;
	for (int k = 0; k < 3; ++k)
	{
		if (abs(dir[k]) < 1e-12)
		{
			if (source[k] < lo[k] || source[k] > hi[k])
				t1 = -1.0;
		}
		else
		{
			float a = (lo[k] - source[k]) / dir[k];
			float b = (hi[k] - source[k]) / dir[k];
			t0 = max(t0, min(a, b));
			t1 = min(t1, max(a, b));
		}
	}

	vec4 sum = vec4(0.0);
	float len = length(dir);
	if (t1 > t0 && len > 0.0)
	{
		// One sample per slice of voxels across the axis the ray advances on fastest (a), at the slice's
		// centre plane where the ray crosses the whole slice, so that the interpolation along a is exact,
		// and at the middle of the part inside the box in a first or last slice that the ray crosses in part.
		// Each sample weighs the length of ray within its slice, so constants integrate exactly.
		vec3 cellMm = vec3(_step * _vbox.x, _spacing.y, _spacing.z);
		vec3 perT = dir / cellMm;
		vec3 absPerT = abs(perT);
		int a = absPerT.x >= absPerT.y ? (absPerT.x >= absPerT.z ? 0 : 2) : (absPerT.y >= absPerT.z ? 1 : 2);
		// c, the voxel coordinate along a (0 on the box's face), at t = 0 and at the ends of the clipped
		// segment; the texture coordinates of the ray's point at c are origin + c * perSlice.
		float c0 = (source[a] + 0.5 * _vbox[a]) / cellMm[a];
		float cLo = c0 + perT[a] * t0;
		float cHi = c0 + perT[a] * t1;
		if (cLo > cHi)
		{
			float swap = cLo;
			cLo = cHi;
			cHi = swap;
		}
		vec3 perSlice = dir / (perT[a] * _vbox);
		vec3 origin = source / _vbox + 0.5 - c0 * perSlice;
		float mmPerSlice = len / absPerT[a];
		float firstWhole = ceil(cLo);
		float lastWhole = floor(cHi);
		if (firstWhole > lastWhole)
			sum = sampleVolume(origin + 0.5 * (cLo + cHi) * perSlice) * (cHi - cLo);
		else
		{
			if (firstWhole > cLo)
				sum += sampleVolume(origin + 0.5 * (cLo + firstWhole) * perSlice) * (firstWhole - cLo);
			if (cHi > lastWhole)
				sum += sampleVolume(origin + 0.5 * (lastWhole + cHi) * perSlice) * (cHi - lastWhole);
			vec3 centre = origin + (firstWhole + 0.5) * perSlice;
			int whole = int(lastWhole - firstWhole);
			for (int i = 0; i < whole; ++i)
				sum += sampleVolume(centre + float(i) * perSlice);
		}
		sum *= mmPerSlice;
	}

#ifdef INCLUDE_maskOut
	if (maskOut_maskValue(vec3(pixel, 0.5)) == 0.0)
		sum = vec4(0.0);
#endif
#ifdef ACCUMULATE
	sum += texture(_accum, pixel);
#endif
#ifdef INCLUDE_exprOut
	sum = exprOut_update(sum, vec3(pixel, 0.5));
#endif
	vec4 stored = (sum + _imgShift) * _imgScale;
	fragColor = (stored - _typeShift) / _typeScale;
}
