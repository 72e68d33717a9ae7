// Cone-beam backprojection, one voxel per fragment, summing NUMPROJ projections per draw.
//
// Discretisation: a voxel-driven approximation of the exact adjoint of the forward projection (the ray
// integral in millimetres). The forward operator's matrix entry for voxel v and detector pixel u is the
// length-weighted integral of v's interpolation kernel along u's ray; summed over the pixels that see the
// voxel, it is the kernel's volume (the voxel volume) times the number of rays per unit area crossing the
// voxel perpendicular to them. So each projection adds
//     p(u(v)) * voxelVolume * J(v),
// where u(v) is the voxel centre's position on the detector (the projection read there through the
// "exprIn" include, see below) and J(v) the number of detector pixels per mm^2 of a plane through the
// voxel perpendicular to the ray: sqrt(det(G G^T)) for the 2 x 3 Jacobian G of the map from volume
// millimetres to detector pixels. For a flat detector G has the closed form of the projective map (J is
// the norm of the cross product of its rows); a cylindrical detector multiplies it by the determinant of
// the flat-to-curved map, whose Jacobian is triangular. Only a projection deformation makes the map
// non-projective: there J comes from central differences of the whole map along the three axes.
// For smooth data this matches the forward projection's adjoint to well below a percent; for noisy data
// the two interpolations differ by a few percent. Voxels behind the source, beyond the detector or
// projecting outside the detector receive nothing from that projection.
//
// Weights (WEIGHT_DISTANCE, WEIGHT_COVERAGE; the projector's BackprojectionWeight): the filtered
// backprojection weighs by the pixels per mm^2 of a plane through the voxel parallel to the detector (J times
// the cosine of the ray's angle to the detector normal, without the voxel volume), and the normalisation of
// its redundancy weights counts each frame that sees a voxel once (no factor at all).
//
// Input ("exprIn", the projection expression with the batch's frames as its frame list): projection k of
// the batch is the expression's value in original values at position k of that list, read at the
// detector point with the filtering the projector set on its image leaves (linear: bilinear
// interpolation, nearest: the pixel that holds the point) and clamped to the edge; points off the
// detector are skipped before they are read.
//
// "fadeOff" reaches the shader for its interface but weights nothing here: a fade at the detector border
// would break the adjoint relation with the forward projection that iterative solvers rely on. The
// projector uses it to widen the detector when it limits a draw to the slices a batch can reach.
//
// Geometry: projectionMatrix(k) maps the volume image's coordinates (mm, origin at the centre) to projection k's
// normalised detector coordinates (clip space, x and y in [-1, 1] from the top-left corner, depth 1 on the
// detector), up to a positive factor of its own (see _matrixImage). A cylindrical detector
// (CYLINDRICAL_DETECTOR) is the one described in the forward shader; the voxel's point on the flat plane is
// moved to the curved detector, and J includes the Jacobian of that map.
//
// Deformation ("deformOut", the inverse of the volume set's deformation): each voxel is backprojected from
// its position moved by the inverse deformation, the adjoint of reading the volume at displaced positions
// in the forward projection (the change of volume of the deformation is not weighted).
//
// Projection-side deformation ("deformIn", the projection set's deformation u): the forward projection
// writes pixel p with the ray through p + v(p), v the inverse of u; its adjoint reads, for the detector point
// q of a voxel, the projection at q + u(q) (in the world placement of the projection set's reference image,
// _detectorTextureToWorld and _detectorWorldToTexture), and J is taken of the whole map from volume
// millimetres to these displaced pixels, so that it carries the deformation's change of area. A voxel whose
// displaced point lies off the detector receives nothing.
//
// Masks (the forward projection's masks, so that the pair stays adjoint): projection values that the
// projection set's mask ("maskIn") leaves out count as 0; voxels that the volume's mask ("maskOut") leaves
// out receive 0.
//
// Slice atlas (SLICE_ATLAS): the draw goes into a 2-D atlas of _atlasColumns cells per row, each cell one
// slice of the target (_targetSize voxels), cell c holding slice _firstSlice + c; the projector copies the
// cells into the target. A software renderer shares a draw among threads by screen tiles, so one small
// slice per draw would keep most of them idle. The voxel's coordinates are those the slice's own draw
// would have.
//
// Accumulation (ACCUMULATE): the previous partial sum is read from _accum and added. Output: original
// values v are stored as s = (v + _imgShift) * _imgScale; the texture holds s normalised with _typeShift
// and _typeScale, (s - _typeShift) / _typeScale (0 and 1 for float targets).
//
// Update expression ("exprOut", last draw only): the finished sum is passed as the update's Variable and
// its value is stored instead.

#ifndef NUMPROJ
#define NUMPROJ 1
#endif
#ifndef GenericSampler
#define GenericSampler sampler2D
#endif

in vec3 texCoord;
out vec4 fragColor;

uniform vec2 _halfPixel;
// The batch's matrices by rows, texel (r, k) holding row x, y, w or z (r = 0, 1, 2, 3) of matrix k: a voxel
// whose whole volume is in front (VOLUME_IN_FRONT) needs only the first three, three loads and three dot
// products. An image rather than a uniform array: a software renderer gathers every uniform read of a
// fragment shader lane by lane, one scalar at a time, while an image load fetches a whole row.
// Each matrix may carry a positive factor of its own: the detector point does not depend on it, and with
// WEIGHT_DISTANCE the projector chooses it so that the distance weight is 1 / w^2 (below).
layout(rgba32f, binding = 0) readonly uniform image2D _matrixImage;

vec4 matrixRow(int k, int r)
{
	return imageLoad(_matrixImage, ivec2(r, k));
}

mat4 projectionMatrix(int k)
{
	return transpose(mat4(matrixRow(k, 0), matrixRow(k, 1), matrixRow(k, 3), matrixRow(k, 2)));
}

uniform vec3 _vbox;
uniform vec3 _spacing;
uniform vec2 fadeOff;
uniform float _typeShift;
uniform float _typeScale;
uniform float _imgShift;
uniform float _imgScale;

#ifdef CYLINDRICAL_DETECTOR
uniform vec2 _offsetsCurvature[NUMPROJ];
uniform float _radiiCurvature[NUMPROJ];
uniform vec2 _principalPoints[NUMPROJ];
uniform float _detVerRatios[NUMPROJ];
#endif

#ifdef ACCUMULATE
// The partial sums have the target's shape: a volume of one slice is a 2-D texture.
#ifdef ACCUMULATE_2D
uniform sampler2D _accum;
#define accumulated(voxel) texture(_accum, (voxel).xy)
#else
uniform sampler3D _accum;
#define accumulated(voxel) texture(_accum, voxel)
#endif
#endif

#ifdef SLICE_ATLAS
uniform ivec3 _targetSize;
uniform int _atlasColumns;
uniform int _firstSlice;

// Texture coordinates of the target voxel that this atlas pixel stands for.
vec3 voxelCoord()
{
	ivec2 f = ivec2(gl_FragCoord.xy);
	ivec2 cell = f / _targetSize.xy;
	ivec2 xy = f - cell * _targetSize.xy;
	int z = _firstSlice + cell.y * _atlasColumns + cell.x;
	return (vec3(xy, z) + 0.5) / vec3(_targetSize);
}
#else
vec3 voxelCoord()
{
	return texCoord;
}
#endif

#ifdef INCLUDE_deformIn
#define DENSITY_BY_DIFFERENCES
#endif

#ifdef INCLUDE_deformOut
uniform mat4 _volumeToWorld;
uniform mat4 _worldToVolume;
#endif

#ifdef INCLUDE_deformIn
uniform mat4 _detectorTextureToWorld;
uniform mat4 _detectorWorldToTexture;

// Detector texture coordinates moved by the projection deformation.
vec2 displaceDetector(vec2 tc)
{
	vec4 w = _detectorTextureToWorld * vec4(tc, 0.5, 1.0);
	vec3 world = w.xyz / w.w;
	vec4 t = _detectorWorldToTexture * vec4(world + deformIn_displacement(world), 1.0);
	return t.xy / t.w;
}
#endif

#ifdef CYLINDRICAL_DETECTOR
// Texture coordinates on the flat detector plane -> texture coordinates on the curved detector (the
// inverse of the forward shader's curvedToFlat).
// areaScale receives the determinant of the map's Jacobian (texture units on both sides): the horizontal
// coordinate depends on tc.x alone and the vertical one scales by lambda, so it is d(a)/dx * lambda.
vec2 flatToCurved(vec2 tc, int k, out float areaScale)
{
	vec2 pp = 0.5 * (_principalPoints[k] + 1.0);
	float aspect = _halfPixel.x / _halfPixel.y;
	float R = _radiiCurvature[k];
	float D = _detVerRatios[k];
	float x = tc.x - pp.x;
	float vf = (tc.y - pp.y) * aspect;
	float c = D - R;
	float q = x * x + D * D;
	float disc = D * D * c * c - q * (c * c - R * R);
	float root = sqrt(max(disc, 0.0));
	float lambda = (D * c + root) / q;
	float phi = atan(lambda * x, lambda * D - c);
	float a = R * phi;
	// lambda is the root of |lambda (x, D) - (0, c)|^2 = R^2, so dlambda/dx = -lambda^2 x / root; phi is the
	// angle of that point about the axis, at distance R from it.
	float dPhi = lambda * (lambda * D - c + c * x * x * lambda / max(root, 1e-12)) / (R * R);
	areaScale = R * dPhi * lambda;
	return vec2(a - _offsetsCurvature[k].x + pp.x, pp.y + (lambda * vf - _offsetsCurvature[k].y) / aspect);
}
#endif

// Projection k of the batch at detector texture coordinates; every draw has the "exprIn" include, only the
// prototype program is built without.
vec4 readInput(vec2 tc, int k)
{
#ifdef INCLUDE_exprIn
	return exprIn_valueAt(vec3(tc, 0.5), k);
#else
	return vec4(0.0);
#endif
}

// Where projection k is read for a point whose clip coordinates (of projectionMatrix(k)) have the normalised
// detector coordinates ndc: its projection onto the (flat or curved) detector, moved by the projection
// deformation when there is one. areaScale receives the curved map's determinant (1 for a flat detector).
vec2 detectorPoint(int k, vec2 ndc, out float areaScale)
{
	vec2 tc = 0.5 * (ndc + 1.0);
	areaScale = 1.0;
#ifdef CYLINDRICAL_DETECTOR
	tc = flatToCurved(tc, k, areaScale);
#endif
#ifdef INCLUDE_deformIn
	tc = displaceDetector(tc);
#endif
	return tc;
}

#ifdef DENSITY_BY_DIFFERENCES
// Detector pixels per mm^2 across the ray at p, by central differences of the whole map along the axes.
float density(int k, vec3 p, vec2 ndc, float invW, float areaScale, vec2 pixels, float eps)
{
	mat4 m = projectionMatrix(k);
	mat3x2 g;
	for (int a = 0; a < 3; ++a)
	{
		vec3 e = vec3(0.0);
		e[a] = eps;
		float unused;
		vec4 cf = m * vec4(p + e, 1.0);
		vec4 cb = m * vec4(p - e, 1.0);
		vec2 f = detectorPoint(k, cf.xy / cf.w, unused);
		vec2 b = detectorPoint(k, cb.xy / cb.w, unused);
		g[a] = (f - b) * pixels / (2.0 * eps);
	}
#ifdef WEIGHT_DISTANCE
	// The component of the area's normal along the detector normal (the matrix's depth row).
	vec3 r3 = vec3(m[0][3], m[1][3], m[2][3]);
	vec3 gu = vec3(g[0][0], g[1][0], g[2][0]);
	vec3 gv = vec3(g[0][1], g[1][1], g[2][1]);
	return abs(dot(cross(gu, gv), r3)) / length(r3);
#else
	return sqrt(max(determinant(g * transpose(g)), 0.0));
#endif
}
#else
// Detector pixels per mm^2 across the ray at p, in closed form, from the rows x, y and w of the matrix. The
// flat texture coordinates are 0.5 * (r_i . p~ / r_w . p~ + 1) for the rows r_i, so their gradients are
// 0.5 * (r_i - ndc_i r_w) / w, and the area of the parallelogram they span is the norm of their cross
// product (the matrix's own factor cancels); the curved detector scales that area by its map's determinant.
// WEIGHT_DISTANCE: the cross product lies along the ray, and its component along the detector normal (r_w)
// is 0.25 * pixels.x * pixels.y * |det(r_x, r_y, r_w)| / |r_w| / w^2 whatever the detector point: the area of
// a plane parallel to the detector. The projector scales each matrix so that the frame's constant factor
// is 1, which leaves 1 / w^2.
float density(vec3 rx, vec3 ry, vec3 rw, vec2 ndc, float invW, float areaScale, vec2 pixels)
{
#ifdef WEIGHT_DISTANCE
	return abs(areaScale) * (invW * invW);
#else
	float area = length(cross(rx - ndc.x * rw, ry - ndc.y * rw)) * (invW * invW);
	return 0.25 * pixels.x * pixels.y * abs(areaScale) * area;
#endif
}
#endif

// What projection k of the batch adds to the voxel at p (0 when the voxel is behind the source, beyond the
// detector or projects outside it).
vec4 contribution(int k, vec3 p, vec2 pixels, float eps)
{
	// One division per voxel and projection: behind the source (w <= 0) or beyond the detector
	// (depth z / w > 1) nothing is read. VOLUME_IN_FRONT: the projector has found the whole volume in front
	// of every source and detector of the draw, so the test is dropped.
	vec4 hp = vec4(p, 1.0);
	vec4 rx = matrixRow(k, 0);
	vec4 ry = matrixRow(k, 1);
	vec4 rw = matrixRow(k, 2);
	float w = dot(rw, hp);
#ifndef VOLUME_IN_FRONT
	if (w <= 0.0 || dot(matrixRow(k, 3), hp) > w)
		return vec4(0.0);
#endif
	float invW = 1.0 / w;
	vec2 ndc = vec2(dot(rx, hp), dot(ry, hp)) * invW;
	float areaScale;
	vec2 tc = detectorPoint(k, ndc, areaScale);
	if (any(lessThan(tc, vec2(0.0))) || any(greaterThan(tc, vec2(1.0))))
		return vec4(0.0);
	vec4 value = readInput(tc, k);
#ifdef INCLUDE_maskIn
	if (maskIn_maskValue(vec3(tc, 0.5), value) == 0.0)
		return vec4(0.0);
#endif
#ifdef WEIGHT_COVERAGE
	return value;
#else
#ifdef DENSITY_BY_DIFFERENCES
	return value * density(k, p, ndc, invW, areaScale, pixels, eps);
#else
	return value * density(rx.xyz, ry.xyz, rw.xyz, ndc, invW, areaScale, pixels);
#endif
#endif
}

// The projector defines ADD_ALL_PROJECTIONS as ADD_PROJECTION(0) ... ADD_PROJECTION(NUMPROJ - 1): with the
// index a constant in every call, the matrices and the input's textures are chosen once per draw rather
// than per fragment, which a loop counter would not guarantee (a shader compiler may treat a counter of a
// loop with per-fragment exits as varying across fragments).
#ifndef ADD_ALL_PROJECTIONS
#define ADD_ALL_PROJECTIONS ADD_PROJECTION(0)
#endif
#define ADD_PROJECTION(k) sum += contribution(k, p, pixels, eps);

void main()
{
	vec3 voxel = voxelCoord();
	vec3 p = (voxel - 0.5) * _vbox;
#ifdef INCLUDE_deformOut
	vec4 displaced = _worldToVolume * vec4(deformOut_displace((_volumeToWorld * vec4(p, 1.0)).xyz), 1.0);
	p = displaced.xyz / displaced.w;
#endif
	float voxelVolume = _spacing.x * _spacing.y * _spacing.z;
	vec2 pixels = 0.5 / _halfPixel; // detector width and height in pixels
	float eps = 0.25 * min(_spacing.x, min(_spacing.y, _spacing.z));
	vec4 sum = vec4(0.0);
	ADD_ALL_PROJECTIONS
#if !defined(WEIGHT_DISTANCE) && !defined(WEIGHT_COVERAGE)
	sum *= voxelVolume;
#endif
#ifdef INCLUDE_maskOut
	if (maskOut_maskValue(voxel) == 0.0)
		sum = vec4(0.0);
#endif
#ifdef ACCUMULATE
	sum += accumulated(voxel);
#endif
#ifdef INCLUDE_exprOut
	sum = exprOut_update(sum, voxel);
#endif
	vec4 stored = (sum + _imgShift) * _imgScale;
	fragColor = (stored - _typeShift) / _typeScale;
}
