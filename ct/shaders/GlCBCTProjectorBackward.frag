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
// millimetres to detector pixels.
// For smooth data this matches the forward projection's adjoint to well below a percent; for noisy data
// the two interpolations differ by a few percent. Voxels behind the source, beyond the detector or
// projecting outside the detector receive nothing from that projection.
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
// Geometry: _matrices[k] maps the volume image's coordinates (mm, origin at the centre) to projection k's
// normalised detector coordinates (clip space, x and y in [-1, 1] from the top-left corner, depth 1 on the
// detector). A cylindrical detector (CYLINDRICAL_DETECTOR) is the one described in the forward shader; the
// voxel's point on the flat plane is moved to the curved detector, and J includes the Jacobian of that map.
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
uniform mat4 _matrices[NUMPROJ];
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
uniform sampler3D _accum;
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
vec2 flatToCurved(vec2 tc, int k)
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
	float lambda = (D * c + sqrt(max(disc, 0.0))) / q;
	float phi = atan(lambda * x, lambda * D - c);
	float a = R * phi;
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

// Detector texture coordinates of a point in volume millimetres; w receives the clip w (depth).
vec2 project(mat4 m, vec3 p, out float w, out float depth)
{
	vec4 c = m * vec4(p, 1.0);
	w = c.w;
	depth = c.z / c.w;
	return 0.5 * (c.xy / c.w + 1.0);
}

// Where projection k is read for a point in volume millimetres: its projection onto the (flat or curved)
// detector, moved by the projection deformation when there is one.
vec2 detectorPoint(int k, vec3 p, out float w, out float depth)
{
	vec2 tc = project(_matrices[k], p, w, depth);
#ifdef CYLINDRICAL_DETECTOR
	tc = flatToCurved(tc, k);
#endif
#ifdef INCLUDE_deformIn
	tc = displaceDetector(tc);
#endif
	return tc;
}

void main()
{
	vec3 p = (texCoord - 0.5) * _vbox;
#ifdef INCLUDE_deformOut
	vec4 displaced = _worldToVolume * vec4(deformOut_displace((_volumeToWorld * vec4(p, 1.0)).xyz), 1.0);
	p = displaced.xyz / displaced.w;
#endif
	float voxelVolume = _spacing.x * _spacing.y * _spacing.z;
	vec2 pixels = 0.5 / _halfPixel; // detector width and height in pixels
	float eps = 0.25 * min(_spacing.x, min(_spacing.y, _spacing.z));
	vec4 sum = vec4(0.0);
	for (int k = 0; k < NUMPROJ; ++k)
	{
		float w;
		float depth;
		vec2 tc = detectorPoint(k, p, w, depth);
		if (w <= 0.0 || depth > 1.0)
			continue;
		if (any(lessThan(tc, vec2(0.0))) || any(greaterThan(tc, vec2(1.0))))
			continue;
		// Jacobian of volume mm -> detector pixels by central differences along the three axes.
		mat3x2 g;
		for (int a = 0; a < 3; ++a)
		{
			vec3 e = vec3(0.0);
			e[a] = eps;
			float w1, w2, d1, d2;
			vec2 f = detectorPoint(k, p + e, w1, d1);
			vec2 b = detectorPoint(k, p - e, w2, d2);
			g[a] = (f - b) * pixels / (2.0 * eps);
		}
		mat2 ggt = g * transpose(g);
		float density = sqrt(max(determinant(ggt), 0.0));
		vec4 value = readInput(tc, k);
#ifdef INCLUDE_maskIn
		if (maskIn_maskValue(vec3(tc, 0.5), value) == 0.0)
			value = vec4(0.0);
#endif
		sum += value * (voxelVolume * density);
	}
#ifdef INCLUDE_maskOut
	if (maskOut_maskValue(texCoord) == 0.0)
		sum = vec4(0.0);
#endif
#ifdef ACCUMULATE
	sum += texture(_accum, texCoord);
#endif
#ifdef INCLUDE_exprOut
	sum = exprOut_update(sum, texCoord);
#endif
	vec4 stored = (sum + _imgShift) * _imgScale;
	fragColor = (stored - _typeShift) / _typeScale;
}
